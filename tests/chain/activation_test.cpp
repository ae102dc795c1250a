/*
 * Feeds blocks to a regtest chain in chosen orders and checks which tip it settles on, how it
 * commits and which blocks it refuses or marks invalid. Headers go in first through
 * accept_headers, because make_block looks its parent up in the index. The bodies follow through
 * accept_block, which gives true when the tip moves and false when the body is merely stored. The
 * fake clock is a global that the fixture's constructor sets anew.
 */
#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;
using test::open_output;
using test::spend;

// Heights are needed for the coinbase commitment, so build block by block.
std::vector<Block> build_indexed(ChainFixture& f, Hash32 parent, int n, std::uint64_t spacing) {
  std::vector<Block> out;
  for (int i = 0; i < n; ++i) {
    Block b = f.make_block(parent, {}, 0, std::nullopt, spacing);
    EXPECT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
    parent = b.header.hash();
    out.push_back(b);
  }
  return out;
}

TEST(Activation, CatchUpInSwitchesOfSixteen) {
  ChainFixture f;
  auto blocks = build_indexed(f, f.chain().tip_id(), 41, 600);
  // Data arrives newest first, so nothing connects until the first block is stored.
  for (int i = 40; i >= 1; --i) EXPECT_EQ(f.chain().accept_block(blocks[i]), false);
  // Block 1 releases all 41 stored bodies: the switches end at heights 16, 32 and 41, and
  // accept_block gives one true for the whole run.
  EXPECT_EQ(f.chain().accept_block(blocks[0]), true);
  EXPECT_EQ(f.chain().tip_height(), 41u);
  // The last switch reached the best header and was fully durable.
  EXPECT_EQ(f.chain().quick_commits, 0u);

  ChainFixture g;
  auto ahead = build_indexed(g, g.chain().tip_id(), 42, 600);
  // Indexes 39 to 0 are heights 40 to 1. The bodies of 41 and 42 are held back, so the best header
  // stays ahead of the tip.
  for (int i = 39; i >= 1; --i) g.chain().accept_block(ahead[i]);
  g.chain().accept_block(ahead[0]);
  // 40 of 42: switches of 16, 16 and 8, all below the best header, all quick.
  EXPECT_EQ(g.chain().tip_height(), 40u);
  EXPECT_EQ(g.chain().quick_commits, 3u);
  // Still below the best header, but 100 quick commits in a row make the next one full.
  g.chain().quick_commits = 100;
  g.chain().accept_block(ahead[40]);
  EXPECT_EQ(g.chain().quick_commits, 0u);
}

TEST(Activation, EqualWorkKeepsTheFirst) {
  ChainFixture f;
  auto a = build_indexed(f, f.chain().tip_id(), 2, 600);
  auto b = build_indexed(f, f.chain().tip_id(), 2, 601);
  for (const Block& blk : a) f.chain().accept_block(blk);
  for (const Block& blk : b) f.chain().accept_block(blk);
  EXPECT_EQ(f.chain().tip_id(), a.back().header.hash());
  // A restart indexes equal heights in id order, so b may now come before a; the tip must still be
  // the one stored in the file.
  f.reopen();
  EXPECT_EQ(f.chain().tip_id(), a.back().header.hash());
}

TEST(Activation, InvalidBlockIsReportedAndSkipped) {
  ChainFixture f;
  f.mine(100);
  const OutPoint coin = f.coinbase_of(1);
  const Hash32 fork = f.chain().tip_id();
  auto branch = build_indexed(f, fork, 5, 600);
  // The fourth block spends a coin twice, so it breaks a rule only when connected.
  Block bad = f.make_block(branch[2].header.hash(),
                           {spend({coin}, {open_output(1)}), spend({coin}, {open_output(2)})}, 0);
  Hash32 parent = bad.header.hash();
  ASSERT_TRUE(f.chain().accept_headers(std::span(&bad.header, 1)));
  Block fifth = f.make_block(parent);
  ASSERT_TRUE(f.chain().accept_headers(std::span(&fifth.header, 1)));

  // With branch[0] (height 101) missing, these four bodies are parked. Its arrival connects 101 to
  // 103, fails at 104 and takes the descendant at 105 down too, all within the call whose stderr
  // is captured. branch[3] and branch[4] are headers without bodies, so the tip rests at 103.
  f.chain().accept_block(fifth);
  f.chain().accept_block(bad);
  f.chain().accept_block(branch[1]);
  f.chain().accept_block(branch[2]);
  testing::internal::CaptureStderr();
  auto last = f.chain().accept_block(branch[0]);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(last);
  EXPECT_EQ(err, "block " + hash_to_hex(bad.header.hash()) +
                     " is invalid: spends a missing or already spent coin\n");
  EXPECT_TRUE(f.chain().is_invalid(bad.header.hash()));
  EXPECT_TRUE(f.chain().is_invalid(fifth.header.hash()));
  EXPECT_EQ(f.chain().tip_id(), branch[2].header.hash());
}

TEST(Activation, OfferingTheSameBlockTwice) {
  ChainFixture f;
  Block b = f.make_block(f.chain().tip_id());
  f.add(b);
  EXPECT_EQ(f.chain().accept_block(b).error(), ChainError::already_known());
  // The parent is stored and is the tip; it is the orphan's own header that was never given to
  // accept_headers, and that too is answered with parent_unknown.
  Block orphan = f.make_block(b.header.hash());
  EXPECT_EQ(f.chain().accept_block(orphan).error(), ChainError::parent_unknown());
}

TEST(BlockAcceptance, MerkleMismatchLeavesTheHeaderSound) {
  ChainFixture f;
  Block good = f.make_block(f.chain().tip_id());
  ASSERT_TRUE(f.chain().accept_headers(std::span(&good.header, 1)));
  Block wrong = good;
  // The header, and with it the id, stays the same, so a mark here would also shut out the sound
  // body offered below.
  wrong.transactions[0].witnesses[0].signature = Bytes{'x'};
  EXPECT_EQ(f.chain().accept_block(wrong).error(), ChainError::invalid("merkle root mismatch"));
  EXPECT_FALSE(f.chain().is_invalid(good.header.hash()));
  EXPECT_EQ(f.chain().accept_block(good), true);
}

TEST(BlockAcceptance, StructureFailureMarksInvalid) {
  ChainFixture f;
  Block b = f.make_block(f.chain().tip_id());
  b.transactions[0].lock_time = 0;  // height 1
  // Recomputed before the header is indexed, so the merkle check passes and the height rule is
  // what fails. The id now commits to the faulty body and can be marked.
  b.header.merkle_root = merkle_root(b.transactions);
  ASSERT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
  EXPECT_EQ(f.chain().accept_block(b).error(),
            ChainError::invalid("coinbase does not commit to the block height"));
  EXPECT_TRUE(f.chain().is_invalid(b.header.hash()));
  EXPECT_EQ(f.chain().accept_block(b).error(), ChainError::invalid("block is known to be invalid"));
}

TEST(BlockAcceptance, TimelyFlag) {
  ChainFixture f;
  Block a = f.make_block(f.chain().tip_id());
  // The clock is set before the block arrives: 7199 seconds after the header time is timely, 7200
  // is not.
  test::g_fake_now = a.header.time + 7199;
  f.add(a);
  EXPECT_TRUE(f.chain().entry(a.header.hash())->flags & FLAG_TIMELY);
  Block b = f.make_block(a.header.hash());
  test::g_fake_now = b.header.time + 7200;
  f.add(b);
  EXPECT_FALSE(f.chain().entry(b.header.hash())->flags & FLAG_TIMELY);
}

}  // namespace
}  // namespace klov
