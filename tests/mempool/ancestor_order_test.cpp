#include "mempool/ancestor_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace klov {
namespace {

Transaction spending(const std::vector<OutPoint>& from, std::uint32_t salt) {
  Transaction tx;
  tx.version = 1;
  for (const OutPoint& p : from) {
    tx.inputs.push_back({p, 0xFFFFFFFF});
    tx.witnesses.push_back({});
  }
  tx.outputs.push_back({10'000, 0, Bytes(28, 0)});
  tx.lock_time = salt;
  return tx;
}

Hash32 add(Mempool& pool, const Transaction& tx) {
  pool.add(tx.txid(), MempoolEntry{tx, 1, tx.full_size(), 0});
  return tx.txid();
}

// The order worked out entry by entry with Mempool::ancestors.
std::vector<Hash32> reference_order(const Mempool& pool, std::size_t limit) {
  std::vector<std::pair<std::size_t, Hash32>> order;
  for (const auto& [txid, entry] : pool.entries) order.emplace_back(pool.ancestors(entry.tx).size(), txid);
  std::sort(order.begin(), order.end());
  std::vector<Hash32> out;
  for (std::size_t i = 0; i < std::min(limit, order.size()); ++i) out.push_back(order[i].second);
  return out;
}

TEST(AncestorOrder, MatchesTheCountsOfMempoolAncestors) {
  // Random families with shared parents, a chain deeper than the limit, a transaction with
  // thirty parents and one spending the same parent through several outputs.
  Mempool pool;
  std::mt19937 rng(7);
  std::vector<Hash32> ids;
  std::uint32_t salt = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<OutPoint> from{{Hash32{{std::uint8_t(i), 0xEE}}, 0}};  // a confirmed coin
    const std::size_t parents = ids.empty() ? 0 : rng() % 4;
    for (std::size_t p = 0; p < parents; ++p) from.push_back({ids[rng() % ids.size()], std::uint32_t(p)});
    ids.push_back(add(pool, spending(from, ++salt)));
  }
  Hash32 tip = ids.front();
  for (int depth = 0; depth < 40; ++depth) tip = add(pool, spending({{tip, 7}}, ++salt));
  std::vector<OutPoint> thirty;
  for (int p = 0; p < 30; ++p) thirty.push_back({ids[std::size_t(p) * 13], 9});
  add(pool, spending(thirty, ++salt));
  add(pool, spending({{ids[5], 1}, {ids[5], 2}, {ids[5], 3}}, ++salt));

  for (std::size_t limit : {pool.size(), std::size_t{100}, std::size_t{0}})
    EXPECT_EQ(order_by_ancestors(pool_links(pool), limit), reference_order(pool, limit)) << limit;
}

TEST(AncestorOrder, TheStampFollowsEveryChangeAndIsNeverReused) {
  Mempool pool;
  const Transaction a = spending({{Hash32{{1}}, 0}}, 1);
  const std::uint64_t empty = pool.stamp();
  add(pool, a);
  const std::uint64_t with_a = pool.stamp();
  EXPECT_NE(with_a, empty);
  (void)pool.get(a.txid());
  (void)pool.ancestors(a);
  EXPECT_EQ(pool.stamp(), with_a);
  pool.remove(a.txid());
  EXPECT_NE(pool.stamp(), with_a);
  EXPECT_NE(pool.stamp(), empty);
  // A pool built afresh to hold as much as an earlier one still has a stamp of its own.
  pool = Mempool();
  add(pool, a);
  EXPECT_NE(pool.stamp(), with_a);
  const std::uint64_t again = pool.stamp();
  pool.remove_with_descendants(Hash32{{9}});  // nothing to remove
  EXPECT_EQ(pool.stamp(), again);
}

}  // namespace
}  // namespace klov
