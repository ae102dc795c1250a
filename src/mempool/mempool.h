// The unconfirmed transactions inside the Chain, by txid, with the outpoints they spend
// and their total size. Reached only under the chain lock; admission is the chain's
// (Chain::accept_to_mempool), this is the container, its policy rules and its size and
// age limits.
//
// Invariants kept by every operation: each input outpoint of each entry maps in
// `spenders` to that entry's txid and no other keys exist; no two entries spend the same
// outpoint; `total_size` is the sum of the entries' sizes. The container trusts the
// caller for the second one: it is what acceptance checks before `add`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/transaction.h"

namespace klov {

inline constexpr std::uint64_t MAX_POOL_BYTES = 100'000'000;
inline constexpr std::uint64_t POOL_TRIM_TARGET = 90'000'000;
inline constexpr std::uint64_t POOL_EXPIRY = 1'209'600;  // 14 days
inline constexpr std::uint64_t POOL_EXPIRY_INTERVAL = 600;  // seconds between expiries
inline constexpr std::size_t MAX_POOL_ANCESTORS = 25;

// Relay policy: what this node takes into its pool beyond the consensus rules.
inline constexpr std::uint32_t STANDARD_TX_VERSION = 1;
inline constexpr std::size_t MAX_STANDARD_TX_SIZE = 1'000'000;  // full encoding, bytes
inline constexpr std::uint64_t DUST_LIMIT = 10'000;              // smallest output value
// Chain.seen_wtxids is emptied whole before an insertion when it holds more than this.
inline constexpr std::size_t SEEN_SET_LIMIT = 200'000;

// The policy checks of a transaction whose full encoding is `size` bytes, first failure
// wins: a version other than 1 gives "non-standard transaction version", a size above
// 1,000,000 "transaction too large to relay", an output below 10,000 units "output below
// the dust limit". Output versions are not judged here.
std::optional<std::string_view> check_standard(const Transaction& tx, std::size_t size);

struct MempoolEntry {
  Transaction tx;
  std::uint64_t fee = 0;   // inputs minus outputs
  std::uint64_t size = 0;  // full encoding, bytes; never 0
  std::uint64_t time = 0;  // unix seconds when accepted
};

// Base units per 1,000 bytes, rounded down. Requires size > 0; fee * 1000 cannot
// overflow for any fee within MAX_MONEY.
std::uint64_t fee_rate(const MempoolEntry& e);

using FeeRateTxid = std::pair<std::uint64_t, Hash32>;

class Mempool {
 public:
  // Records the entry under `txid` with its spends and its size. An entry already under
  // that txid is replaced whole (its size no longer counts).
  void add(const Hash32& txid, MempoolEntry entry);
  // The entry of that txid, or null; valid until the pool next changes.
  const MempoolEntry* get(const Hash32& txid) const;
  // Takes the entry out with its spends; none when absent (nothing changes then). The
  // transactions spending its outputs stay.
  std::optional<MempoolEntry> remove(const Hash32& txid);
  // The transaction (if present) and every in-pool descendant, found by following the
  // spends of its outputs, output by output; no search over all entries.
  void remove_with_descendants(const Hash32& txid);
  // A copy of the output a pool transaction creates at this outpoint; none when the
  // transaction or the output index is missing.
  std::optional<TxOut> output(const OutPoint& outpoint) const;
  // The txids of tx's in-pool ancestors; stops as soon as it holds more than
  // MAX_POOL_ANCESTORS, so a result of 26 means "26 or more".
  std::unordered_set<Hash32> ancestors(const Transaction& tx) const;
  // Above MAX_POOL_BYTES, evicts by fee_rate_order (each victim with its descendants)
  // until at most POOL_TRIM_TARGET. Does nothing at or below the limit.
  void trim();
  // Txids of the entries accepted strictly before the cutoff (unix seconds), in no
  // particular order.
  std::vector<Hash32> expired_txids(std::uint64_t cutoff) const;

  // Every (fee rate, txid) pair, ascending by fee rate, then by txid bytes (unsigned,
  // first stored byte first).
  std::vector<FeeRateTxid> fee_rate_order() const;
  // The same pairs, in no particular order.
  std::vector<FeeRateTxid> fee_rate_list() const;

  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  // Changes with every add and remove, and differs between any two pools of the process:
  // an answer computed from the pool holds while the stamp it was computed at does.
  std::uint64_t stamp() const { return stamp_; }

  // Changed only through add and remove (and the operations built on them), so that the
  // stamp follows every change.
  std::unordered_map<Hash32, MempoolEntry> entries;
  std::unordered_map<OutPoint, Hash32> spenders;  // every input of every entry
  std::uint64_t total_size = 0;

 private:
  std::uint64_t stamp_ = next_stamp();
  static std::uint64_t next_stamp();
};

}  // namespace klov
