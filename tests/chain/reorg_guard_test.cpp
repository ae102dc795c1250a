#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;

// Adds n blocks on the tip, stored while fresh (timely) or long after (late).
void grow(ChainFixture& f, int n, bool timely) {
  for (int i = 0; i < n; ++i) {
    Block b = f.make_block(f.chain().tip_id());
    test::g_fake_now = timely ? b.header.time + 10 : b.header.time + 100'000;
    f.add(b);
  }
}

// A side branch of n headers on `fork`, each 601 s apart so its ids differ from the
// active ones.
std::vector<BlockHeader> side(ChainFixture& f, Hash32 parent, int n) {
  std::vector<BlockHeader> out;
  for (int i = 0; i < n; ++i) {
    Block b = f.make_block(parent, {}, 0, std::nullopt, 601);
    parent = b.header.hash();
    out.push_back(b.header);
    EXPECT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
  }
  return out;
}

TEST(ReorgGuard, FactorByTimelyDepth) {
  ChainFixture f;
  grow(f, 2, false);
  const Hash32 fork = f.chain().tip_id();
  grow(f, 4, true);  // H = 4: the branch must bring more than 1.5 times the active 8
  auto six = side(f, fork, 6);
  EXPECT_TRUE(f.chain().reorg_held_back(six.back().hash()));
  EXPECT_EQ(f.chain().contested_tip, six.back().hash());
  EXPECT_TRUE(f.chain().contested_branch());
  EXPECT_EQ(f.chain().best_headers.back(), f.chain().tip_id());
  // The index is rebuilt at a restart; the held-back branch is still reported.
  f.reopen();
  EXPECT_EQ(f.chain().contested_tip, six.back().hash());
  EXPECT_EQ(f.chain().best_headers.back(), f.chain().tip_id());
  auto seventh = side(f, six.back().hash(), 1);
  EXPECT_FALSE(f.chain().reorg_held_back(seventh[0].hash()));
  EXPECT_EQ(f.chain().best_headers.back(), seventh[0].hash());
}

TEST(ReorgGuard, LateBlocksAndExtensionsAreNeverHeldBack) {
  ChainFixture f;
  grow(f, 1, false);
  const Hash32 fork = f.chain().tip_id();
  grow(f, 5, false);
  auto branch = side(f, fork, 6);
  EXPECT_FALSE(f.chain().reorg_held_back(branch.back().hash()));

  ChainFixture g;
  grow(g, 3, true);
  Block next = g.make_block(g.chain().tip_id());
  ASSERT_TRUE(g.chain().accept_headers(std::span(&next.header, 1)));
  EXPECT_FALSE(g.chain().reorg_held_back(next.header.hash()));
}

TEST(ReorgGuard, OnlyTheTipTimely) {
  ChainFixture f;
  grow(f, 1, false);
  const Hash32 fork = f.chain().tip_id();
  grow(f, 1, false);
  grow(f, 1, true);  // H = 1 although two blocks would be undone
  auto branch = side(f, fork, 3);
  EXPECT_FALSE(f.chain().reorg_held_back(branch.back().hash()));
}

TEST(ReorgGuard, HundredTimelyBlocksAreFinal) {
  ChainFixture f;
  grow(f, 1, false);  // the first block arrived late, so the header depth rule stays out
  grow(f, 100, true);
  auto branch = side(f, f.chain().active[0], 102);
  EXPECT_TRUE(f.chain().reorg_held_back(branch.back().hash()));

  ChainFixture g;
  grow(g, 2, false);
  grow(g, 99, true);  // 99 timely blocks: the factor 8 decides, against 100 active blocks
  test::g_fake_now += 200'000;
  auto more = side(g, g.chain().active[1], 200);
  EXPECT_TRUE(g.chain().reorg_held_back(more.back().hash()));
  auto one_more = side(g, more.back().hash(), 1);
  EXPECT_FALSE(g.chain().reorg_held_back(one_more[0].hash()));
}

TEST(HeaderAcceptance, FinalDepth) {
  ChainFixture f;
  grow(f, 100, true);
  Block deep = f.make_block(f.chain().active[0], {}, 0, std::nullopt, 777);
  EXPECT_EQ(f.chain().check_headers(std::span(&deep.header, 1)).error(),
            ChainError::rejected("forks off below the final depth"));
  Block shallow = f.make_block(f.chain().active[1], {}, 0, std::nullopt, 777);
  EXPECT_TRUE(f.chain().check_headers(std::span(&shallow.header, 1)));
}

TEST(ReorgGuard, ContestedBranchEndsWhenInvalid) {
  ChainFixture f;
  grow(f, 2, false);
  const Hash32 fork = f.chain().tip_id();
  grow(f, 4, true);
  auto six = side(f, fork, 6);
  ASSERT_TRUE(f.chain().contested_branch());
  ASSERT_TRUE(f.chain().mark_invalid(six.front().hash()));
  EXPECT_FALSE(f.chain().contested_branch());
}

}  // namespace
}  // namespace klov
