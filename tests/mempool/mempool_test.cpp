/*
 * Exercises the mempool by itself, with no chain behind it. tx_spending builds bare transactions
 * and put enters them with a fee and size the test declares, so a pool of 100,000,000 bytes needs
 * only small objects. Spends of coin() stand for confirmed inputs, while spends of a txid that put
 * returned link pool transactions into families. Several tests then call expect_invariants, which
 * compares the entries, the spend index and the byte total with each other.
 */
#include "mempool/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace klov {
namespace {

OutPoint coin(std::uint8_t tag, std::uint32_t vout = 0) {
  Hash32 id;
  id.bytes[0] = tag;
  id.bytes[31] = 0xC0;  // never the txid of a pool transaction below
  return {id, vout};
}

// A transaction spending `from` into `outputs` outputs; `salt` tells apart otherwise
// equal transactions.
Transaction tx_spending(std::vector<OutPoint> from, std::uint32_t outputs = 1,
                        std::uint32_t salt = 0) {
  Transaction tx;
  tx.version = 1;
  for (const OutPoint& p : from) {
    tx.inputs.push_back({p, 0xFFFFFFFF});
    tx.witnesses.push_back({});
  }
  for (std::uint32_t i = 0; i < outputs; ++i) tx.outputs.push_back({10'000, 0, Bytes(28, 0)});
  tx.lock_time = salt;
  return tx;
}

// Adds the transaction with a declared fee and size; gives its txid.
Hash32 put(Mempool& pool, Transaction tx, std::uint64_t fee, std::uint64_t size,
           std::uint64_t time = 0) {
  // The id has to be taken before the move below empties the transaction.
  const Hash32 id = tx.txid();
  pool.add(id, MempoolEntry{std::move(tx), fee, size, time});
  return id;
}

// Finding each input in the index shows that no spend is missing, and the equal counts at the end
// show that none is left over from a removed entry. Two entries spending one coin would fail too,
// since the index names just one.
void expect_invariants(const Mempool& pool) {
  std::uint64_t total = 0;
  std::size_t inputs = 0;
  for (const auto& [id, e] : pool.entries) {
    total += e.size;
    for (const TxIn& in : e.tx.inputs) {
      ++inputs;
      auto s = pool.spenders.find(in.prevout);
      ASSERT_NE(s, pool.spenders.end());
      EXPECT_EQ(s->second, id);
    }
  }
  EXPECT_EQ(pool.total_size, total);
  EXPECT_EQ(pool.spenders.size(), inputs);
}

TEST(Mempool, AddGetOutputRemove) {
  Mempool pool;
  const Hash32 parent = put(pool, tx_spending({coin(1), coin(2)}, 2), 500, 300, 7);
  const Hash32 child = put(pool, tx_spending({{parent, 1}}), 400, 200);
  expect_invariants(pool);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.total_size, 500u);
  ASSERT_NE(pool.get(parent), nullptr);
  EXPECT_EQ(pool.get(parent)->fee, 500u);
  EXPECT_EQ(pool.get(parent)->time, 7u);
  EXPECT_EQ(pool.get(coin(9).txid), nullptr);

  EXPECT_EQ(pool.output({parent, 1}), pool.get(parent)->tx.outputs[1]);
  EXPECT_FALSE(pool.output({parent, 2}));  // no such index
  EXPECT_FALSE(pool.output(coin(1)));      // not a pool transaction

  // Removing the parent leaves the child and its spend in place.
  auto removed = pool.remove(parent);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size, 300u);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.get(child));
  EXPECT_FALSE(pool.spenders.contains(coin(1)));
  EXPECT_TRUE(pool.spenders.contains(OutPoint{parent, 1}));
  expect_invariants(pool);

  // A second removal returns nothing and must not subtract the 300 bytes again.
  EXPECT_FALSE(pool.remove(parent));
  EXPECT_EQ(pool.total_size, 200u);
}

TEST(Mempool, AddUnderTheSameTxidReplacesTheEntry) {
  Mempool pool;
  Transaction tx = tx_spending({coin(1)});
  const Hash32 id = put(pool, tx, 100, 300);
  // Same txid, another witness: the size changes, the spends stay.
  tx.witnesses[0].signature = Bytes(40, 7);
  // The old 300 bytes must leave the total as the new 340 enter; a plain addition would give 640.
  put(pool, tx, 100, 340);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.total_size, 340u);
  EXPECT_EQ(pool.get(id)->tx.witnesses[0].signature.size(), 40u);
  expect_invariants(pool);
}

TEST(Mempool, AncestorsFollowPoolParentsAndStopPastTheLimit) {
  Mempool pool;
  // A line of 40 pool transactions, each spending the one before.
  std::vector<Hash32> line{put(pool, tx_spending({coin(1)}), 1000, 100)};
  for (int i = 1; i < 40; ++i) line.push_back(put(pool, tx_spending({{line.back(), 0}}), 1000, 100));

  struct Case {
    std::size_t parent;  // index in the line of the transaction spent
    std::size_t expect;
  };
  // The transaction at index p has p ancestors, so spending it gives p + 1. The walk gives up once
  // it holds 26, one past 25: index 24 gives exactly 25, index 25 gives 26, and index 39 also
  // gives 26 instead of 40.
  for (Case c : {Case{0, 1}, Case{23, 24}, Case{24, 25}, Case{25, 26}, Case{39, 26}}) {
    const Transaction tx = tx_spending({{line[c.parent], 0}, coin(2)});
    EXPECT_EQ(pool.ancestors(tx).size(), c.expect) << "spending line[" << c.parent << "]";
  }

  // Two parents with a shared grandparent count it once; confirmed inputs count nothing.
  Mempool diamond;
  const Hash32 top = put(diamond, tx_spending({coin(3)}, 2), 1000, 100);
  const Hash32 left = put(diamond, tx_spending({{top, 0}}), 1000, 100);
  const Hash32 right = put(diamond, tx_spending({{top, 1}}), 1000, 100);
  // Both parents lead to top, yet the result has three ids: it is a set, however many paths reach
  // a transaction.
  const auto found = diamond.ancestors(tx_spending({{left, 0}, {right, 0}, coin(4)}));
  EXPECT_EQ(found, (std::unordered_set<Hash32>{top, left, right}));
  EXPECT_TRUE(diamond.ancestors(tx_spending({coin(5)})).empty());
}

// Output 1 of the parent stays unspent, so a walk that stopped at the first output without a
// spender would miss b at output 2. grand spends both b and a, which makes it a descendant by two
// paths.
TEST(Mempool, RemoveWithDescendantsFollowsEveryOutput) {
  Mempool pool;
  const Hash32 parent = put(pool, tx_spending({coin(1)}, 3), 100, 100);
  const Hash32 a = put(pool, tx_spending({{parent, 0}}), 100, 100);
  const Hash32 b = put(pool, tx_spending({{parent, 2}}, 2), 100, 100);
  const Hash32 grand = put(pool, tx_spending({{b, 1}, {a, 0}}), 100, 100);
  const Hash32 other = put(pool, tx_spending({coin(2)}), 100, 100);

  pool.remove_with_descendants(coin(7).txid);  // absent: nothing happens
  EXPECT_EQ(pool.size(), 5u);

  pool.remove_with_descendants(b);
  EXPECT_FALSE(pool.get(b));
  EXPECT_FALSE(pool.get(grand));
  EXPECT_TRUE(pool.get(a));
  expect_invariants(pool);

  pool.remove_with_descendants(parent);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.get(other));
  EXPECT_EQ(pool.total_size, 100u);
  expect_invariants(pool);
}

TEST(Mempool, FeeRateIsPerThousandBytesRoundedDown) {
  struct Case {
    std::uint64_t fee, size, rate;
  };
  // The rate is fee * 1000 / size with the product taken first: 1,501,000 / 1,001 is about 1,499.5
  // and gives 1,499. The last case has a product of 10^18, which still fits in 64 bits.
  for (Case c : {Case{1500, 1000, 1500}, Case{1501, 1001, 1499}, Case{0, 1, 0}, Case{1, 1001, 0},
                 Case{1'000'000'000'000'000, 1, 1'000'000'000'000'000'000}}) {
    EXPECT_EQ(fee_rate(MempoolEntry{{}, c.fee, c.size, 0}), c.rate) << c.fee << "/" << c.size;
  }
}

TEST(Mempool, FeeRateOrderIsByRateThenTxidBytes) {
  Mempool pool;
  std::vector<Hash32> ids;
  for (std::uint32_t i = 0; i < 12; ++i)
    ids.push_back(put(pool, tx_spending({coin(std::uint8_t(i))}), 1000 * (i % 3), 1000));
  const auto order = pool.fee_rate_order();
  ASSERT_EQ(order.size(), 12u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1].first == order[i].first) {
      EXPECT_LT(order[i - 1].second.bytes, order[i].second.bytes);
    }
  }
  auto list = pool.fee_rate_list();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, order);
}

// Nine entries of 10,000,000 bytes at rates 2,000 and up, plus `extra` at rate 1,000.
Mempool nearly_full_pool(std::uint64_t extra_size, Hash32& extra) {
  Mempool pool;
  for (std::uint8_t i = 0; i < 9; ++i)
    put(pool, tx_spending({coin(i)}), 20'000'000ull * (i + 1), 10'000'000);
  // With the fee equal to the size the rate is 1,000 for either size used, below the 2,000 of the
  // first entry above.
  extra = put(pool, tx_spending({coin(100)}), extra_size, extra_size);
  return pool;
}

// Trimming begins only above 100,000,000 bytes, so a pool of exactly that size keeps its ten
// entries. One byte more starts it, and it then goes down to 90,000,000, not merely back under the
// limit.
TEST(Mempool, TrimStartsAboveTheLimitAndStopsAtTheTarget) {
  Hash32 extra;
  Mempool at_limit = nearly_full_pool(10'000'000, extra);
  ASSERT_EQ(at_limit.total_size, MAX_POOL_BYTES);
  at_limit.trim();
  EXPECT_EQ(at_limit.size(), 10u);

  Mempool above = nearly_full_pool(10'000'001, extra);
  ASSERT_EQ(above.total_size, MAX_POOL_BYTES + 1);
  above.trim();
  // The cheapest goes, which brings the pool to exactly the target: nothing more goes.
  EXPECT_EQ(above.size(), 9u);
  EXPECT_FALSE(above.get(extra));
  EXPECT_EQ(above.total_size, POOL_TRIM_TARGET);
  expect_invariants(above);
}

TEST(Mempool, TrimEvictsTheLowestRateFirstAndTiesByTxid) {
  // Two pairs of equal rates below everything else; evicting two entries is enough.
  Mempool pool;
  for (std::uint8_t i = 0; i < 8; ++i) put(pool, tx_spending({coin(i)}), 50'000'000, 10'000'000);
  std::vector<Hash32> cheap;
  for (std::uint8_t i = 0; i < 3; ++i)
    cheap.push_back(put(pool, tx_spending({coin(std::uint8_t(50 + i))}), 9'750'000, 6'500'000));
  // Fee 1,501 on 1,001 bytes rounds down to 1,499 and goes before the 1,500 ones.
  const Hash32 rounded = put(pool, tx_spending({coin(60)}), 1501 * 1000, 1001 * 1000);
  ASSERT_GT(pool.total_size, MAX_POOL_BYTES);
  std::sort(cheap.begin(), cheap.end());

  // The total is 80,000,000 + 19,500,000 + 1,001,000 = 100,501,000. Evicting the rounded entry
  // leaves 99,500,000, under the limit but above the target, so the two lowest txids at rate 1,500
  // follow, giving 93,000,000 and then 86,500,000.
  pool.trim();
  EXPECT_LE(pool.total_size, POOL_TRIM_TARGET);
  EXPECT_FALSE(pool.get(rounded));
  EXPECT_FALSE(pool.get(cheap[0]));
  EXPECT_FALSE(pool.get(cheap[1]));
  EXPECT_TRUE(pool.get(cheap[2]));
  EXPECT_EQ(pool.size(), 9u);
}

TEST(Mempool, TrimTakesDescendantsWhateverTheirRate) {
  Mempool pool;
  for (std::uint8_t i = 0; i < 9; ++i) put(pool, tx_spending({coin(i)}), 50'000'000, 10'000'000);
  // The parent's rate rounds down to 0, so it is the first choice. Its eviction alone would leave
  // 90,001,001 bytes, still above the target, and a better-paying entry would have to go as well;
  // with its two descendants gone the pool stands at exactly 90,000,000.
  const Hash32 parent = put(pool, tx_spending({coin(40)}), 1000, 9'999'000);
  const Hash32 child = put(pool, tx_spending({{parent, 0}}), 900'000'000, 600);
  const Hash32 grand = put(pool, tx_spending({{child, 0}}), 900'000'000, 401);
  ASSERT_EQ(pool.total_size, MAX_POOL_BYTES + 1);
  pool.trim();
  EXPECT_FALSE(pool.get(parent));
  EXPECT_FALSE(pool.get(child));
  EXPECT_FALSE(pool.get(grand));
  EXPECT_EQ(pool.size(), 9u);
  expect_invariants(pool);
}

TEST(Mempool, ExpiredTxidsAreStrictlyBeforeTheCutoff) {
  Mempool pool;
  const Hash32 old = put(pool, tx_spending({coin(1)}), 1, 1, 999);
  put(pool, tx_spending({coin(2)}), 1, 1, 1000);
  put(pool, tx_spending({coin(3)}), 1, 1, 5000);
  EXPECT_EQ(pool.expired_txids(1000), std::vector<Hash32>{old});
  EXPECT_TRUE(pool.expired_txids(0).empty());
  EXPECT_EQ(pool.expired_txids(5001).size(), 3u);
}

// The size is an argument of its own, so a case can claim 1,000,001 bytes for a tiny transaction.
// An empty refusal means accepted.
TEST(Mempool, CheckStandard) {
  struct Case {
    std::uint32_t version;
    std::size_t size;
    std::uint64_t smallest_output;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {1, 1'000'000, 10'000, std::nullopt},
      {2, 100, 10'000, "non-standard transaction version"},
      {0, 100, 10'000, "non-standard transaction version"},
      {1, 1'000'001, 10'000, "transaction too large to relay"},
      {1, 100, 9'999, "output below the dust limit"},
      // First failure wins: version before size before dust.
      {2, 1'000'001, 0, "non-standard transaction version"},
      {1, 1'000'001, 0, "transaction too large to relay"},
  };
  for (const Case& c : cases) {
    Transaction tx = tx_spending({coin(1)}, 3);
    tx.version = c.version;
    // The middle of three outputs gets the tested value, so checking just the first or last would
    // miss it.
    tx.outputs[1].value = c.smallest_output;
    tx.outputs[2].version = 5;  // output versions are not a policy matter
    EXPECT_EQ(check_standard(tx, c.size), c.refusal)
        << "version " << c.version << " size " << c.size << " value " << c.smallest_output;
  }
}

}  // namespace
}  // namespace klov
