/*
 * Checks the blocks that block_template builds from the tip and the pool: coinbase, header fields,
 * and the choice and order of transactions. One test sends signed spends through accept_to_mempool
 * and connects the result. Those on ordering, size and finality put made-up entries straight into
 * the pool with stand_in, so their templates are compared by txid and not connected. g_fake_now is
 * the clock behind the header time.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/merkle.h"
#include "mempool/signed_chain.h"
#include "params/version.h"

namespace klov {
namespace {

using test::g_fake_now;
using test::SignedChain;

// Leaves out the coinbase at index 0 and keeps block order, so comparisons also check the order of
// selection.
std::vector<Hash32> txids_of(const Block& b) {
  std::vector<Hash32> out;
  for (std::size_t i = 1; i < b.transactions.size(); ++i) out.push_back(b.transactions[i].txid());
  return out;
}

// A stand-in pool entry of a declared size and fee; the template trusts the pool's
// checks, so only the fields it reads matter.
Hash32 stand_in(Mempool& pool, std::vector<OutPoint> from, std::uint64_t size, std::uint64_t fee,
                std::uint32_t lock_time = 0, std::uint32_t sequence = 0xFFFFFFFF) {
  // Gives parentless entries different made-up outpoints, so that equal sizes and fees still yield
  // different txids. It is static and one byte wide: the count runs on across tests and repeats
  // after 256 such entries in one process.
  static std::uint8_t next = 0;
  Transaction tx;
  tx.version = 1;
  if (from.empty()) {
    Hash32 confirmed;
    confirmed.bytes[0] = ++next;
    confirmed.bytes[1] = 0xC0;
    from.push_back({confirmed, 0});
  }
  for (const OutPoint& p : from) {
    tx.inputs.push_back({p, sequence});
    tx.witnesses.push_back({});
  }
  tx.outputs.push_back({10'000, 0, Bytes(28, 0)});
  tx.lock_time = lock_time;
  const Hash32 id = tx.txid();
  pool.add(id, MempoolEntry{std::move(tx), fee, size, 0});
  return id;
}

TEST(BlockTemplate, EmptyPoolGivesTheCoinbaseAloneAndAMineableBlock) {
  SignedChain f;
  f.mine_to_key(10);
  Chain& chain = f.chain();
  const KeyHash payout = SignedChain::key_hash_of_key();
  const Block b = chain.block_template(payout);

  ASSERT_EQ(b.transactions.size(), 1u);
  const Transaction& cb = b.transactions[0];
  EXPECT_EQ(cb.version, 1u);
  ASSERT_EQ(cb.inputs.size(), 1u);
  EXPECT_EQ(cb.inputs[0], (TxIn{OutPoint::null(), 0xFFFFFFFF}));
  ASSERT_EQ(cb.outputs.size(), 1u);
  EXPECT_EQ(cb.outputs[0], SignedChain::pay(f.params().block_subsidy(11)));
  ASSERT_EQ(cb.witnesses.size(), 1u);
  EXPECT_TRUE(cb.witnesses[0].pubkey.empty());
  const std::string data(cb.witnesses[0].signature.begin(), cb.witnesses[0].signature.end());
  // The literal pins the bytes and the next line ties them to KLOV_VERSION, so a new version
  // number needs a change here.
  EXPECT_EQ(data, "klov 0.5.9");
  EXPECT_EQ(data, "klov " + std::string(KLOV_VERSION));
  EXPECT_EQ(cb.lock_time, 11u);

  EXPECT_EQ(b.header.version, 0x20000000u);  // testdummy is still Defined
  EXPECT_EQ(b.header.previous, chain.tip_id());
  EXPECT_EQ(b.header.merkle_root, merkle_root(b.transactions));
  EXPECT_EQ(b.header.time, g_fake_now);
  EXPECT_EQ(b.header.bits, chain.next_bits());
  EXPECT_EQ(b.header.nonce, 0u);

  // The chain takes it as it is.
  const Hash32 id = f.add(b);
  EXPECT_EQ(chain.tip_id(), id);
  EXPECT_EQ(chain.tip_height(), 11u);
}

TEST(BlockTemplate, HeaderTimeIsNeverAtOrBelowTheMedianTimePast) {
  SignedChain f;
  f.mine_to_key(12);
  const std::uint64_t mtp = f.chain().median_time_past(f.chain().tip_id());
  struct Case {
    std::uint64_t now, time;
  };
  // The time is the later of the clock and mtp + 1: a clock at mtp gives mtp + 1, one at mtp + 7
  // is used as it is.
  for (Case c : {Case{0, mtp + 1}, Case{mtp, mtp + 1}, Case{mtp + 1, mtp + 1}, Case{mtp + 7, mtp + 7}}) {
    g_fake_now = c.now;
    EXPECT_EQ(f.chain().block_template({}).header.time, c.time) << c.now;
  }
}

TEST(BlockTemplate, VersionSignalsStartedAndLockedInDeployments) {
  SignedChain f;
  const auto mine = [&](int n, std::uint32_t version) {
    for (int i = 0; i < n; ++i) {
      Block b = f.make_block(f.chain().tip_id());
      b.header.version = version;
      f.add(b);
    }
  };
  const auto state = [&] {
    return f.chain().deployment_state(f.params().deployments[0], f.chain().tip_id());
  };
  // The state is that of the block after the tip, and it is seen to change where that height is a
  // multiple of 20: at tips 19, 39 and 59. Of blocks 20 to 39 the first two do not signal and the
  // other 18 do, which is enough to lock in. The signal is 0x2, set while Started or LockedIn and
  // dropped once Active.
  mine(18, 0x20000000);
  ASSERT_EQ(state(), DeploymentState::Defined);
  EXPECT_EQ(f.chain().block_template({}).header.version, 0x20000000u);
  mine(1, 0x20000000);
  ASSERT_EQ(state(), DeploymentState::Started);
  EXPECT_EQ(f.chain().block_template({}).header.version, 0x20000002u);
  mine(2, 0x20000000);
  mine(18, 0x20000002);
  ASSERT_EQ(state(), DeploymentState::LockedIn);
  EXPECT_EQ(f.chain().block_template({}).header.version, 0x20000002u);
  mine(20, 0x20000000);
  ASSERT_EQ(state(), DeploymentState::Active);
  EXPECT_EQ(f.chain().block_template({}).header.version, 0x20000000u);
}

TEST(BlockTemplate, TakesThePoolByFeeRateParentsFirstAndIsConnectable) {
  SignedChain f;
  f.mine_to_key(105);
  Chain& chain = f.chain();
  const Transaction parent = f.spend_paying({f.coinbase_coin(1)}, 2);
  const Transaction child = f.spend_paying({SignedChain::output_of(parent, 0)}, 10);
  const Transaction middle = f.spend_paying({f.coinbase_coin(2)}, 5);
  // The parent goes first because the child spends an output that exists in the pool alone.
  for (const Transaction& tx : {parent, child, middle}) ASSERT_TRUE(chain.accept_to_mempool(tx));

  const Block b = chain.block_template(SignedChain::key_hash_of_key());
  // The child pays the most but waits for its parent's pass.
  EXPECT_EQ(txids_of(b), (std::vector<Hash32>{middle.txid(), parent.txid(), child.txid()}));
  Amount fees = 0;
  // Read before the block is added, as connecting it empties the pool.
  for (const Transaction& tx : {parent, child, middle}) fees += chain.mempool.get(tx.txid())->fee;
  EXPECT_EQ(b.transactions[0].outputs[0].value, f.params().block_subsidy(106) + fees);
  EXPECT_EQ(chain.mempool.size(), 3u);  // the template changes nothing

  f.add(b);
  EXPECT_EQ(chain.tip_id(), b.header.hash());
  EXPECT_TRUE(chain.mempool.empty());
}

TEST(BlockTemplate, SizeBudgetIsExactAndSmallerOnesAreStillTried) {
  struct Case {
    std::uint64_t big;
    bool big_taken;
  };
  // The big entry has a rate of 9 against 2, so it is tried first. At 3'998'000 it fills the
  // budget to the last byte and the small one has no room; with one byte more it is passed over,
  // but the walk goes on to the small one.
  for (Case c : {Case{3'998'000, true}, Case{3'998'001, false}}) {
    SignedChain f;
    Mempool& pool = f.chain().mempool;
    const Hash32 big = stand_in(pool, {}, c.big, c.big * 9);
    const Hash32 small = stand_in(pool, {}, 1'000, 2'000);
    const Block b = f.chain().block_template({});
    EXPECT_EQ(txids_of(b), c.big_taken ? std::vector<Hash32>{big} : std::vector<Hash32>{small})
        << c.big;
  }
}

TEST(BlockTemplate, ChildOfAParentThatDoesNotFitIsNeverTaken) {
  SignedChain f;
  Mempool& pool = f.chain().mempool;
  const Hash32 parent = stand_in(pool, {}, 3'998'001, 3'998'001);
  // The child has the best rate, 1000, and would fit, but without its parent in the block it would
  // spend an output that does not exist.
  stand_in(pool, {{parent, 0}}, 500, 500'000);
  const Hash32 other = stand_in(pool, {}, 500, 1'000);
  EXPECT_EQ(txids_of(f.chain().block_template({})), std::vector<Hash32>{other});
}

TEST(BlockTemplate, ALineWithRisingFeeRatesTakesOnePassPerGeneration) {
  SignedChain f;
  Mempool& pool = f.chain().mempool;
  const Hash32 a = stand_in(pool, {}, 1'000, 1'000);
  const Hash32 b = stand_in(pool, {{a, 0}}, 1'000, 2'000);
  const Hash32 c = stand_in(pool, {{b, 0}}, 1'000, 3'000);
  const Hash32 d = stand_in(pool, {}, 1'000, 1'500);
  // The rates are 1 for a, 2 for b, 3 for c and 1.5 for d. The first pass meets c and b before
  // their parents are in, then takes d and a; the second takes b and the third c.
  EXPECT_EQ(txids_of(f.chain().block_template({})), (std::vector<Hash32>{d, a, b, c}));
}

TEST(BlockTemplate, EqualFeeRatesGoByTxidBytes) {
  SignedChain f;
  Mempool& pool = f.chain().mempool;
  std::vector<Hash32> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(stand_in(pool, {}, 1'000, 4'000));
  std::sort(ids.begin(), ids.end());
  // At 4.001 against 4 it must lead; a rate cut down to whole units would tie all seven.
  const Hash32 top = stand_in(pool, {}, 1'000, 4'001);
  ids.insert(ids.begin(), top);
  EXPECT_EQ(txids_of(f.chain().block_template({})), ids);
}

TEST(BlockTemplate, OnlyFinalTransactionsAtTheNewHeight) {
  SignedChain f;
  f.mine_to_key(20);  // the new block is 21
  const std::uint32_t mtp =
      static_cast<std::uint32_t>(f.chain().median_time_past(f.chain().tip_id()));
  struct Case {
    std::uint32_t lock_time, sequence;
    bool taken;
  };
  // A lock time must lie below the new height 21 or, when it is a time, below the median time
  // past; equality is not enough. Sequence 0xFFFFFFFF switches the lock off. The rates are all
  // equal, so the result comes in txid order.
  const Case cases[] = {
      {21, 0xFFFFFFFE, false}, {21, 0xFFFFFFFF, true},  {20, 0, true},
      {mtp, 0, false},         {mtp, 0xFFFFFFFF, true}, {mtp - 1, 0, true},
  };
  Mempool& pool = f.chain().mempool;
  std::vector<Hash32> expect;
  for (const Case& c : cases) {
    const Hash32 id = stand_in(pool, {}, 1'000, 1'000, c.lock_time, c.sequence);
    if (c.taken) expect.push_back(id);
  }
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(txids_of(f.chain().block_template({})), expect);
}

}  // namespace
}  // namespace klov
