// The one way into the memory pool, and its expiry. Cheap checks come first and the
// signature checks last, so a transaction that fails policy costs no verification.
#include <string>

#include "chain/chain.h"
#include "chain/checks.h"

namespace klov {

ChainResult<Hash32> Chain::accept_to_mempool(Transaction tx) {
  const Hash32 txid = tx.txid();
  if (mempool.entries.contains(txid)) return std::unexpected(ChainError::already_known());
  if (tx.is_coinbase()) return std::unexpected(ChainError::invalid("loose coinbase transaction"));
  if (auto ok = check_transaction(tx); !ok) return std::unexpected(ok.error());

  const std::uint64_t size = tx.full_size();
  const std::uint64_t time = wall_clock();
  if (auto refusal = check_standard(tx, size))
    return std::unexpected(ChainError::rejected(std::string(*refusal)));

  // The height and time the transaction's block would have.
  const std::uint32_t next_height = tip_height() + 1;
  const std::uint64_t mtp =
      tx.lock_time >= LOCKTIME_THRESHOLD ? median_time_past(tip_id()) : 0;
  if (!is_final(tx, next_height, mtp))
    return std::unexpected(ChainError::rejected("transaction is not final yet"));

  std::vector<Coin> spent;
  spent.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    if (mempool.spenders.contains(in.prevout))
      return std::unexpected(
          ChainError::rejected("this Klov is already being spent by another payment"));
    Coin coin;
    if (auto out = mempool.output(in.prevout)) {
      // An unconfirmed output would be confirmed no earlier than the next block.
      coin = Coin{next_height, false, out->value, out->version, std::move(out->program)};
    } else {
      auto read = read_coin(in.prevout);
      if (!read) return std::unexpected(read.error());
      if (!*read) return std::unexpected(ChainError::missing_inputs());
      coin = std::move(**read);
    }
    if (coin.version != 0)
      return std::unexpected(
          ChainError::rejected("spends an output type this version does not know"));
    spent.push_back(std::move(coin));
  }

  if (auto locked = find_immature_coinbase(spent, next_height))
    return std::unexpected(ChainError::rejected(
        "mined Klov unlocks at block " +
        std::to_string(std::uint64_t(locked->height) + COINBASE_MATURITY)));

  auto fee = check_input_values(tx.outputs, spent, next_height);
  if (!fee) return std::unexpected(fee.error());
  if (*fee < size) return std::unexpected(ChainError::rejected("fee too low"));

  if (mempool.ancestors(tx).size() > MAX_POOL_ANCESTORS)
    return std::unexpected(ChainError::rejected("too many unconfirmed ancestors"));

  if (auto ok = verify_signatures(params.genesis_hash, tx, spent); !ok)
    return std::unexpected(ok.error());

  // Bounded by emptying it whole: block connection only loses a shortcut.
  if (seen_wtxids.size() > SEEN_SET_LIMIT) seen_wtxids.clear();
  seen_wtxids.insert(tx.wtxid());

  mempool.add(txid, MempoolEntry{std::move(tx), *fee, size, time});
  mempool.trim();
  if (!mempool.entries.contains(txid))
    return std::unexpected(ChainError::rejected("memory pool is full"));
  return txid;
}

void Chain::expire_mempool() {
  const std::uint64_t now = wall_clock();
  const std::uint64_t cutoff = now < POOL_EXPIRY ? 0 : now - POOL_EXPIRY;
  for (const Hash32& txid : mempool.expired_txids(cutoff)) mempool.remove_with_descendants(txid);
}

}  // namespace klov
