// The one way into the memory pool, and its expiry. Cheap checks come first and the
// signature checks last, so a transaction that fails policy costs no verification; the
// steps around the coin reads are separate so that the reads can also be made, and the
// refusals they lead to found, without the chain lock (chain/coin_reader.h).
#include <string>

#include "chain/chain.h"
#include "chain/checks.h"

namespace klov {

ChainResult<PoolPrecheck> Chain::precheck_for_pool(const Transaction& tx) const {
  PoolPrecheck pre;
  pre.txid = tx.txid();
  if (mempool.entries.contains(pre.txid)) return std::unexpected(ChainError::already_known());
  if (tx.is_coinbase()) return std::unexpected(ChainError::invalid("loose coinbase transaction"));
  if (auto ok = check_transaction(tx); !ok) return std::unexpected(ok.error());

  pre.size = tx.full_size();
  pre.time = wall_clock();
  if (auto refusal = check_standard(tx, pre.size))
    return std::unexpected(ChainError::rejected(std::string(*refusal)));

  // The height and time the transaction's block would have.
  pre.tip = tip_id();
  pre.next_height = tip_height() + 1;
  const std::uint64_t mtp = tx.lock_time >= LOCKTIME_THRESHOLD ? median_time_past(pre.tip) : 0;
  if (!is_final(tx, pre.next_height, mtp))
    return std::unexpected(ChainError::rejected("transaction is not final yet"));

  pre.pool_coins.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    if (mempool.spenders.contains(in.prevout)) {
      pre.conflict = true;
      break;
    }
    std::optional<Coin>& coin = pre.pool_coins.emplace_back();
    // An unconfirmed output would be confirmed no earlier than the next block.
    if (auto out = mempool.output(in.prevout))
      coin = Coin{pre.next_height, false, out->value, out->version, std::move(out->program)};
  }
  return pre;
}

ChainResult<Amount> check_pool_inputs(const Transaction& tx, const PoolPrecheck& pre,
                                      const CoinRead& read, std::vector<Coin>& spent) {
  spent.clear();
  spent.reserve(pre.pool_coins.size());
  for (std::size_t i = 0; i < pre.pool_coins.size(); ++i) {
    Coin coin;
    if (pre.pool_coins[i]) {
      coin = *pre.pool_coins[i];
    } else {
      auto got = read(tx.inputs[i].prevout);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(ChainError::missing_inputs());
      coin = std::move(**got);
    }
    if (coin.version != 0)
      return std::unexpected(
          ChainError::rejected("spends an output type this version does not know"));
    spent.push_back(std::move(coin));
  }
  if (pre.conflict)
    return std::unexpected(
        ChainError::rejected("this Klov is already being spent by another payment"));

  if (auto locked = find_immature_coinbase(spent, pre.next_height))
    return std::unexpected(ChainError::rejected(
        "mined Klov unlocks at block " +
        std::to_string(std::uint64_t(locked->height) + COINBASE_MATURITY)));

  auto fee = check_input_values(tx.outputs, spent, pre.next_height);
  if (!fee) return std::unexpected(fee.error());
  if (*fee < pre.size) return std::unexpected(ChainError::rejected("fee too low"));
  return *fee;
}

ChainResult<Hash32> Chain::accept_to_mempool(Transaction tx) {
  auto pre = precheck_for_pool(tx);
  if (!pre) return std::unexpected(pre.error());
  std::vector<Coin> spent;
  auto fee = check_pool_inputs(tx, *pre, [this](const OutPoint& o) { return read_coin(o); }, spent);
  if (!fee) return std::unexpected(fee.error());

  if (mempool.ancestors(tx).size() > MAX_POOL_ANCESTORS)
    return std::unexpected(ChainError::rejected("too many unconfirmed ancestors"));

  if (auto ok = verify_signatures(params.genesis_hash, tx, spent); !ok)
    return std::unexpected(ok.error());

  // Bounded by emptying it whole: block connection only loses a shortcut.
  if (seen_wtxids.size() > SEEN_SET_LIMIT) seen_wtxids.clear();
  seen_wtxids.insert(tx.wtxid());

  const Hash32 txid = pre->txid;
  mempool.add(txid, MempoolEntry{std::move(tx), *fee, pre->size, pre->time});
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
