/*
 * Drives a regtest chain mostly with bare headers, to pin down how they are judged, indexed and
 * ranked by work, and what is then asked for or served. Each test builds its own fixture, so every
 * chain starts at genesis and nothing carries over between tests. Runs of linked headers are made
 * in memory, sometimes altered, then judged or accepted by the chain; blocks are mined only where
 * the active chain itself has to grow. Accepting headers can move the best header list while the
 * tip stays put.
 */
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "pow/difficulty.h"

namespace klov {
namespace {

using test::ChainFixture;

// Headers only: a branch of n headers on `parent`, each 600 s after the last.
std::vector<BlockHeader> branch(ChainFixture& f, Hash32 parent, int n, std::uint32_t nonce_base) {
  std::vector<BlockHeader> out;
  // The parent must already be in the index, since its stored time starts the run; a branch on top
  // of another needs that one accepted first.
  const IndexEntry* p = f.chain().entry(parent);
  std::uint64_t time = p->header.time;
  for (int i = 0; i < n; ++i) {
    BlockHeader h;
    h.version = 0x20000000;
    h.previous = parent;
    h.time = time += 600;
    h.bits = 0x207fffff;
    // Two branches on one parent share times, bits and version, so only different nonce bases give
    // them different hashes.
    h.nonce = nonce_base + static_cast<std::uint32_t>(i);
    // Hashed only after every field is set, because the next header links to this value.
    parent = h.hash();
    out.push_back(h);
  }
  return out;
}

TEST(HeaderIndex, GenesisAndAnchors) {
  ChainFixture f;
  Chain& c = f.chain();
  const IndexEntry& g = c.tip_entry();
  EXPECT_EQ(g.height, 0u);
  EXPECT_EQ(g.anchor_time, f.params().genesis.header.time);
  EXPECT_EQ(g.work, block_work(0x207fffff));
  auto run = branch(f, c.tip_id(), 2, 1);
  ASSERT_TRUE(c.accept_headers(run));
  const IndexEntry* h1 = c.entry(run[0].hash());
  const IndexEntry* h2 = c.entry(run[1].hash());
  EXPECT_EQ(h1->anchor_time, run[0].time);
  EXPECT_EQ(h2->anchor_time, run[0].time);
  // Each block at these bits counts for 2 units of work, and genesis is included: 3 * 2 = 6.
  EXPECT_EQ(h2->work, U256(6));
  EXPECT_EQ(c.best_headers.back(), run[1].hash());
  EXPECT_EQ(c.active.size(), 1u);  // headers alone move no tip
}

TEST(HeaderIndex, EqualWorkKeepsTheFirstArrival) {
  ChainFixture f;
  Chain& c = f.chain();
  auto a = branch(f, c.tip_id(), 3, 100);
  auto b = branch(f, c.tip_id(), 3, 200);
  ASSERT_TRUE(c.accept_headers(a));
  // Both branches carry three headers of equal work, so the second is stored but does not displace
  // the first.
  ASSERT_TRUE(c.accept_headers(b));
  EXPECT_EQ(c.best_headers.back(), a.back().hash());
  // One more on the second branch wins; the list is repointed to it.
  auto b4 = branch(f, b.back().hash(), 1, 300);
  ASSERT_TRUE(c.accept_headers(b4));
  EXPECT_EQ(c.best_headers.back(), b4[0].hash());
  EXPECT_EQ(c.best_headers[1], b[0].hash());
}

TEST(HeaderIndex, InvalidParentIsInherited) {
  ChainFixture f;
  Chain& c = f.chain();
  auto run = branch(f, c.tip_id(), 2, 1);
  ASSERT_TRUE(c.accept_headers(std::span(run).first(1)));
  ASSERT_TRUE(c.mark_invalid(run[0].hash()));
  EXPECT_EQ(c.accept_headers(std::span(run).subspan(1)).error(),
            ChainError::invalid("builds on an invalid block"));
  // A run that repeats the invalid header is refused at its first new header.
  EXPECT_EQ(c.check_headers(run).error(), ChainError::invalid("builds on an invalid block"));
  // Marking the header invalid also took it off the best header list, which is back to genesis
  // alone.
  EXPECT_EQ(c.best_headers.size(), 1u);
  // Across a restart the flag comes back from the stored record.
  f.reopen();
  EXPECT_TRUE(f.chain().is_invalid(run[0].hash()));
}

TEST(HeaderIndex, LocatorOfHeightTwelve) {
  ChainFixture f;
  Chain& c = f.chain();
  auto run = branch(f, c.tip_id(), 12, 1);
  ASSERT_TRUE(c.accept_headers(run));
  auto loc = c.locator();
  std::vector<Hash32> want;
  // Ten heights in a row, 12 down to 3, then a step of two to height 1, then genesis. Height h
  // sits at run[h - 1], as run starts at height 1.
  for (int h = 12; h >= 3; --h) want.push_back(run[h - 1].hash());
  want.push_back(run[0].hash());
  want.push_back(f.params().genesis_hash);
  EXPECT_EQ(loc, want);

  ChainFixture g;
  EXPECT_EQ(g.chain().locator(), std::vector<Hash32>{g.params().genesis_hash});
}

TEST(HeaderIndex, HeadersAfterLocator) {
  ChainFixture f;
  f.mine(5);
  Chain& c = f.chain();
  Hash32 stranger;
  stranger.bytes[0] = 7;
  // A locator with no known hash falls back to genesis, so the answer starts at height 1.
  auto all = c.headers_after_locator(std::vector<Hash32>{stranger}, 2000);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].hash(), c.active[1]);
  EXPECT_TRUE(c.headers_after_locator(std::vector<Hash32>{c.tip_id()}, 2000).empty());
  // Heights 3, 4 and 5 follow, but the limit cuts the answer to two.
  EXPECT_EQ(c.headers_after_locator(std::vector<Hash32>{c.active[2]}, 2).size(), 2u);
}

TEST(HeaderIndex, SyncedRule) {
  ChainFixture f;
  Chain& c = f.chain();
  ASSERT_TRUE(c.accept_headers(branch(f, c.tip_id(), 2, 1)));
  EXPECT_TRUE(c.is_synced());  // two ahead
  ChainFixture g;
  Chain& d = g.chain();
  ASSERT_TRUE(d.accept_headers(branch(g, d.tip_id(), 3, 1)));
  EXPECT_FALSE(d.is_synced());
  // Three headers ahead is too many while a block came recently; once the last one is over 180
  // seconds old, the chain counts as synced despite the gap.
  d.last_block_instant -= std::chrono::seconds(181);
  EXPECT_TRUE(d.is_synced());
}

TEST(HeaderAcceptance, TimeRules) {
  ChainFixture f;
  Chain& c = f.chain();
  // Eleven headers one second apart: the median of the window is the sixth time.
  std::vector<BlockHeader> run = branch(f, c.tip_id(), 11, 1);
  const std::uint64_t base = c.tip_entry().header.time;
  Hash32 parent = c.tip_id();
  // Changing a time changes that header's hash, so each link is rebuilt in order from the parent
  // up.
  for (int i = 0; i < 11; ++i) {
    run[i].time = base + 1 + static_cast<std::uint64_t>(i);
    run[i].previous = parent;
    parent = run[i].hash();
  }
  ASSERT_TRUE(c.accept_headers(run));
  BlockHeader next = branch(f, parent, 1, 50)[0];
  // The window holds base + 1 to base + 11, with median base + 6. A time equal to the median is
  // refused; one second more passes.
  next.time = run[5].time;
  EXPECT_EQ(c.check_headers(std::span(&next, 1)).error(), ChainError::invalid("block time too early"));
  next.time = run[5].time + 1;
  EXPECT_TRUE(c.check_headers(std::span(&next, 1)));

  // Exactly 7,200 seconds ahead is still allowed. One more is rejected rather than invalid, a
  // different kind of error from the broken rules above.
  next.time = test::g_fake_now + 7200;
  EXPECT_TRUE(c.check_headers(std::span(&next, 1)));
  next.time = test::g_fake_now + 7201;
  EXPECT_EQ(c.check_headers(std::span(&next, 1)).error(),
            ChainError::rejected("block time too far in the future"));
}

TEST(HeaderAcceptance, Refusals) {
  ChainFixture f;
  Chain& c = f.chain();
  auto run = branch(f, c.tip_id(), 3, 1);
  auto broken = run;
  broken[2].previous = Hash32{};
  EXPECT_EQ(c.check_headers(broken).error(), ChainError::invalid("headers do not connect"));
  BlockHeader orphan = run[1];
  orphan.previous.bytes[0] ^= 1;
  EXPECT_EQ(c.check_headers(std::span(&orphan, 1)).error(), ChainError::parent_unknown());
  auto wrong = run;
  wrong[0].bits = 0x2000ffff;
  // Only the first header is passed: its new bits changed its hash, so the second no longer links
  // to it.
  EXPECT_EQ(c.check_headers(std::span(wrong).first(1)).error(), ChainError::invalid("wrong difficulty"));
  EXPECT_TRUE(c.check_headers({})->empty());
  ASSERT_TRUE(c.accept_headers(run));
  // Only known headers: nothing new, nothing written.
  EXPECT_TRUE(c.check_headers(run)->empty());
  EXPECT_TRUE(c.accept_headers(run));
}

TEST(HeaderAcceptance, Checkpoints) {
  Params p = Params::regtest();
  p.checkpoints = {{1, std::string(64, '0')}};
  ChainFixture f(p);
  auto run = branch(f, f.chain().tip_id(), 1, 1);
  EXPECT_EQ(f.chain().check_headers(run).error(), ChainError::invalid("conflicts with a checkpoint"));
  // The run made on the first fixture fits this one too, since both start from the same genesis.
  p.checkpoints = {{1, hash_to_hex(run[0].hash())}};
  ChainFixture g(p);
  EXPECT_TRUE(g.chain().check_headers(run));
  // A checkpoint text that is not a hash matches no header, so it refuses the height instead of
  // being ignored.
  p.checkpoints = {{1, "zz"}};
  ChainFixture h(p);
  EXPECT_EQ(h.chain().check_headers(run).error(), ChainError::invalid("conflicts with a checkpoint"));
}

TEST(HeaderAcceptance, MissingBlocks) {
  ChainFixture f;
  Chain& c = f.chain();
  auto sixteen = branch(f, c.tip_id(), 16, 1);
  ASSERT_TRUE(c.accept_headers(sixteen));
  // All sixteen come back, lowest first. With a seventeenth missing the answer is empty, not a
  // shortened list.
  auto wanted = c.missing_blocks(sixteen.back().hash());
  ASSERT_EQ(wanted.size(), 16u);
  EXPECT_EQ(wanted.front(), sixteen.front().hash());
  auto seventeen = branch(f, sixteen.back().hash(), 1, 99);
  ASSERT_TRUE(c.accept_headers(seventeen));
  EXPECT_TRUE(c.missing_blocks(seventeen[0].hash()).empty());
  EXPECT_TRUE(c.missing_blocks(c.tip_id()).empty());  // no more work than the tip
}

TEST(HeaderIndex, IntervalAndHashRate) {
  ChainFixture f;
  Chain& c = f.chain();
  EXPECT_EQ(c.network_hash_rate(120), 0.0);
  f.mine(5);
  const std::uint64_t tip_time = c.tip_entry().header.time;
  EXPECT_EQ(c.recent_block_interval(tip_time), std::nullopt);  // five values
  f.mine(1);
  auto interval = c.recent_block_interval(c.tip_entry().header.time);
  ASSERT_TRUE(interval);
  EXPECT_DOUBLE_EQ(*interval, 600.0);
  // Work of five blocks above height 1 over 3,000 s.
  EXPECT_DOUBLE_EQ(c.network_hash_rate(120), 10.0 / 3000.0);
}

TEST(HeaderIndex, ChildrenWaitForTheirParentsData) {
  ChainFixture f;
  Chain& c = f.chain();
  Block b1 = f.make_block(c.tip_id());
  ASSERT_TRUE(c.accept_headers(std::span(&b1.header, 1)));
  Block b2 = f.make_block(b1.header.hash());
  ASSERT_TRUE(c.accept_headers(std::span(&b2.header, 1)));
  // False means the block was taken without moving the tip, as its parent's data is absent. When
  // the parent arrives, that single call connects both.
  EXPECT_EQ(c.accept_block(b2), false);
  EXPECT_FALSE(c.entry(b2.header.hash())->chain_complete);
  EXPECT_EQ(c.accept_block(b1), true);
  EXPECT_EQ(c.tip_id(), b2.header.hash());
}

}  // namespace
}  // namespace klov
