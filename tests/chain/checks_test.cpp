#include "chain/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace klov {
namespace {

// Prevouts a sender may choose freely, since they need not name a real transaction: txids
// that share their first 8 bytes, or one txid with many output indexes. An unkeyed hash
// of those bytes put every one of them in one bucket.
OutPoint shared_prefix(std::uint32_t i) {
  OutPoint p;
  p.txid.bytes.fill(0xAB);
  for (int k = 0; k < 4; ++k) p.txid.bytes[8 + k] = std::uint8_t(i >> (8 * k));
  return p;
}
OutPoint shared_txid(std::uint32_t i) {
  OutPoint p;
  p.txid.bytes.fill(0xCD);
  p.vout = i;
  return p;
}

Transaction spending(std::uint32_t n, const std::function<OutPoint(std::uint32_t)>& prevout) {
  Transaction tx;
  tx.version = 1;
  for (std::uint32_t i = 0; i < n; ++i) tx.inputs.push_back({prevout(i), 0xFFFFFFFF});
  tx.outputs.push_back({1'000, 0, Bytes(28, 0x20)});
  tx.witnesses.resize(n);
  return tx;
}

TEST(CheckTransaction, ChosenPrevoutsAreJudgedByTheirWholeValue) {
  constexpr std::uint32_t n = 20'000;
  using Shape = std::pair<const char*, OutPoint (*)(std::uint32_t)>;
  for (const auto& [name, prevout] :
       {Shape{"shared txid prefix", shared_prefix}, Shape{"one txid", shared_txid}}) {
    SCOPED_TRACE(name);
    Transaction tx = spending(n, prevout);
    EXPECT_TRUE(check_transaction(tx));

    // The same input again, or a null one, at the end of many that share a bucket's bytes.
    for (const OutPoint& extra : {prevout(n / 2), OutPoint::null()}) {
      Transaction bad = tx;
      bad.inputs.push_back({extra, 0xFFFFFFFF});
      bad.witnesses.emplace_back();
      auto refused = check_transaction(bad);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ChainError::invalid("null or duplicate input"));
    }
  }
}

// The tables of the pool and the chain take these outpoints and txids as keys: they must
// still spread over the buckets.
TEST(CheckTransaction, ChosenKeysSpreadOverTheBuckets) {
  constexpr std::uint32_t n = 4096;
  const auto buckets_of = [](const auto& hash_of) {
    std::unordered_set<std::size_t> used;
    for (std::uint32_t i = 0; i < n; ++i) used.insert(hash_of(i) & (n - 1));
    return used.size();
  };
  // Random keys fill about 63% of n buckets; one shared bucket would give 1.
  EXPECT_GT(buckets_of([](std::uint32_t i) { return std::hash<OutPoint>()(shared_prefix(i)); }),
            n / 2);
  EXPECT_GT(buckets_of([](std::uint32_t i) { return std::hash<OutPoint>()(shared_txid(i)); }),
            n / 2);
  EXPECT_GT(
      buckets_of([](std::uint32_t i) { return std::hash<Hash32>()(shared_prefix(i).txid); }),
      n / 2);
}

}  // namespace
}  // namespace klov
