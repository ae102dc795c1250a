/*
 * Looks up the coins a new block spends and checks its signatures on background tasks while the
 * caller goes on. start fills one slot of spends_ per transaction and queues a task for each whose
 * coins were all found. A task writes to its own slot alone, so the slots need no lock. The switch
 * first compares coins through looked_up_as, then asks verdict, which joins the tasks before
 * reading a slot.
 */
#include "chain/early_checks.h"

#include <algorithm>
#include <unordered_map>

#include "chain/checks.h"

namespace klov {

std::unique_ptr<EarlyChecks> EarlyChecks::start(const Store& db, const Hash32& chain_id,
                                                const Block& block, std::span<const TxIds> ids,
                                                std::uint32_t height,
                                                const std::unordered_set<Hash32>& seen) {
  const std::vector<Transaction>& txs = block.transactions;
  if (ids.size() != txs.size()) return nullptr;
  // Skips the coinbase, which has no signatures to check. The min keeps the start iterator within
  // range when ids is empty.
  const bool any = std::any_of(ids.begin() + std::min<std::size_t>(1, ids.size()), ids.end(),
                               [&](const TxIds& i) { return !seen.contains(i.wtxid); });
  if (!any) return nullptr;
  auto rx = db.begin_read();
  if (!rx) return nullptr;

  // Where each transaction of the block stands, for inputs that spend an earlier one's
  // outputs; the first of a repeated txid, which the switch would judge anyway.
  std::unordered_map<Hash32, std::size_t> position;
  position.reserve(txs.size());
  for (std::size_t t = 0; t < txs.size(); ++t) position.emplace(ids[t].txid, t);

  std::unique_ptr<EarlyChecks> early(new EarlyChecks());
  early->spends_.resize(txs.size());
  for (std::size_t t = 1; t < txs.size(); ++t) {
    if (seen.contains(ids[t].wtxid)) continue;
    std::vector<Bytes>& coins = early->spends_[t].coins;
    coins.reserve(txs[t].inputs.size());
    bool found = true;
    for (const TxIn& in : txs[t].inputs) {
      // Only an earlier transaction can supply the output. One made at the same or a later
      // position falls through to the coin table, as it would not exist yet when the switch gets
      // here.
      if (auto made = position.find(in.prevout.txid); made != position.end() && made->second < t) {
        const Transaction& maker = txs[made->second];
        if (in.prevout.vout >= maker.outputs.size()) {
          found = false;
          break;
        }
        const TxOut& o = maker.outputs[in.prevout.vout];
        // These fields must match the coin the switch writes for the same output. A difference
        // would change the encoding, and looked_up_as would then turn the early verdict down.
        coins.push_back(encode_coin(Coin{height, made->second == 0, o.value, o.version, o.program}));
        continue;
      }
      auto got = rx->get("coins", coin_key(in.prevout));
      // A read error and an absent coin are treated alike: the transaction is left to the switch,
      // which reports the real cause.
      if (!got || !*got) {
        found = false;
        break;
      }
      coins.push_back(std::move(**got));
    }
    if (!found) {
      // An empty list marks the transaction as not checked. A partial one would still match for
      // the inputs that were found.
      coins.clear();
      continue;
    }
    Spend* spend = &early->spends_[t];
    const Transaction* tx = &txs[t];
    // chain_id is copied because the task can outlive the caller's reference. The two pointers
    // hold, since spends_ is not resized again and the block outlives this object.
    early->checks_.run([spend, tx, chain_id] {
      std::vector<Coin> spent;
      spent.reserve(spend->coins.size());
      for (const Bytes& bytes : spend->coins) {
        auto coin = decode_coin(bytes);
        // The switch meets the same bytes and refuses them before any signature counts.
        if (!coin) {
          spend->failure = ChainError::database(coin.error());
          return;
        }
        spent.push_back(std::move(*coin));
      }
      if (auto ok = verify_signatures(chain_id, *tx, spent); !ok) spend->failure = ok.error();
    });
  }
  return early;
}

bool EarlyChecks::looked_up_as(std::size_t t, std::size_t input, ByteView coin) const {
  if (t >= spends_.size() || input >= spends_[t].coins.size()) return false;
  const Bytes& mine = spends_[t].coins[input];
  // The four-iterator form also compares lengths, so a coin that is a mere prefix of the other
  // does not match.
  return std::equal(mine.begin(), mine.end(), coin.begin(), coin.end());
}

ChainResult<void> EarlyChecks::verdict(std::size_t t) {
  if (!waited_) {
    checks_.wait();
    waited_ = true;
  }
  if (spends_[t].failure) return std::unexpected(*spends_[t].failure);
  return {};
}

}  // namespace klov
