#include "mempool/mempool.h"

#include <algorithm>
#include <atomic>

namespace klov {

std::optional<std::string_view> check_standard(const Transaction& tx, std::size_t size) {
  if (tx.version != STANDARD_TX_VERSION) return "non-standard transaction version";
  if (size > MAX_STANDARD_TX_SIZE) return "transaction too large to relay";
  for (const TxOut& o : tx.outputs)
    if (o.value < DUST_LIMIT) return "output below the dust limit";
  return std::nullopt;
}

// Multiplying first keeps the precision: a fee of 1,999 for 2,000 bytes gives 999, where dividing
// first would give 0.
std::uint64_t fee_rate(const MempoolEntry& e) { return e.fee * 1000 / e.size; }

std::uint64_t Mempool::next_stamp() {
  // One counter for every pool of the process: a pool built afresh never repeats a stamp
  // that an older pool had.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Mempool::add(const Hash32& key, MempoolEntry entry) {
  const Hash32 txid = key;  // may be the key of the entry replaced below
  // A replaced entry must not count twice in total_size.
  remove(txid);
  stamp_ = next_stamp();
  for (const TxIn& in : entry.tx.inputs) spenders.insert_or_assign(in.prevout, txid);
  total_size += entry.size;
  entries.insert_or_assign(txid, std::move(entry));
}

const MempoolEntry* Mempool::get(const Hash32& txid) const {
  auto it = entries.find(txid);
  return it == entries.end() ? nullptr : &it->second;
}

std::optional<MempoolEntry> Mempool::remove(const Hash32& key) {
  const Hash32 txid = key;  // the caller's may be the map's own key, erased below
  auto it = entries.find(txid);
  if (it == entries.end()) return std::nullopt;
  MempoolEntry entry = std::move(it->second);
  entries.erase(it);
  stamp_ = next_stamp();
  for (const TxIn& in : entry.tx.inputs) {
    auto s = spenders.find(in.prevout);
    if (s != spenders.end() && s->second == txid) spenders.erase(s);
  }
  total_size -= entry.size;
  return entry;
}

void Mempool::remove_with_descendants(const Hash32& txid) {
  std::vector<Hash32> stack{txid};
  while (!stack.empty()) {
    const Hash32 id = stack.back();
    stack.pop_back();
    // Removing the parent first loses nothing: `remove` erases the spends of its inputs, while
    // those of its outputs belong to the children and are still there to follow.
    auto removed = remove(id);
    // A child that spends two outputs is pushed twice; the second time it is already gone.
    if (!removed) continue;
    const std::size_t outputs = removed->tx.outputs.size();
    for (std::size_t i = 0; i < outputs; ++i) {
      auto s = spenders.find(OutPoint{id, static_cast<std::uint32_t>(i)});
      if (s != spenders.end()) stack.push_back(s->second);
    }
  }
}

std::optional<TxOut> Mempool::output(const OutPoint& outpoint) const {
  auto it = entries.find(outpoint.txid);
  if (it == entries.end() || outpoint.vout >= it->second.tx.outputs.size()) return std::nullopt;
  return it->second.tx.outputs[outpoint.vout];
}

std::unordered_set<Hash32> Mempool::ancestors(const Transaction& tx) const {
  std::unordered_set<Hash32> found;
  std::vector<Hash32> stack;
  stack.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) stack.push_back(in.prevout.txid);
  while (!stack.empty()) {
    const Hash32 id = stack.back();
    stack.pop_back();
    auto it = entries.find(id);
    // A parent outside the pool ends its path, and one reached by two paths is counted and walked
    // once.
    if (it == entries.end() || !found.insert(id).second) continue;
    if (found.size() > MAX_POOL_ANCESTORS) return found;
    for (const TxIn& in : it->second.tx.inputs) stack.push_back(in.prevout.txid);
  }
  return found;
}

void Mempool::trim() {
  if (total_size <= MAX_POOL_BYTES) return;
  // One order per trim, not per victim; stopping at the target leaves room for the next
  // insertions without another trim.
  for (const auto& [rate, txid] : fee_rate_order()) {
    if (total_size <= POOL_TRIM_TARGET) break;
    // The order is a snapshot, so a txid may already be gone as the descendant of an earlier
    // victim; that call changes nothing.
    remove_with_descendants(txid);
  }
}

std::vector<Hash32> Mempool::expired_txids(std::uint64_t cutoff) const {
  std::vector<Hash32> out;
  for (const auto& [txid, entry] : entries)
    if (entry.time < cutoff) out.push_back(txid);
  return out;
}

std::vector<FeeRateTxid> Mempool::fee_rate_list() const {
  std::vector<FeeRateTxid> out;
  out.reserve(entries.size());
  for (const auto& [txid, entry] : entries) out.emplace_back(fee_rate(entry), txid);
  return out;
}

std::vector<FeeRateTxid> Mempool::fee_rate_order() const {
  std::vector<FeeRateTxid> out = fee_rate_list();
  // Pairs compare by rate, then txid, so equal rates do not fall back on the map's iteration
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace klov
