/*
 * Sends "headers" batches to a node from the remote end of test connections and checks what it
 * asks for next, whom it drops and what it keeps; the last tests check how it announces its own
 * tip. A test usually readies peers, mines a branch on the node's tip, sends the headers and
 * examines the frames that until_pong collects. Node and peer state is preset or inspected
 * directly, each part under its own mutex.
 */
#include "net/header_sync.h"

#include <gtest/gtest.h>

#include "net/network.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::until_pong;
using HeaderSync = test::QuietProtocol;

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// An empty batch is spelled out as a single zero byte; encode_headers is called only when there is
// something to encode.
Bytes headers_payload(std::span<const BlockHeader> headers) {
  if (headers.empty()) return Bytes{0};
  return encode_headers(headers);
}

// Takes chain_mutex itself, so call it without holding that lock.
std::vector<Hash32> locator_of(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.locator();
}

// Gives one locator per "getheaders" frame, so the outer size is the number of requests. Each
// payload is expected to decode.
std::vector<std::vector<Hash32>> getheaders_in(const test::Frames& frames) {
  std::vector<std::vector<Hash32>> out;
  for (const Message* m : frames.of("getheaders")) out.push_back(*decode_getheaders(m->payload));
  return out;
}

// Keeps one list per "getdata" frame, which lets a test tell one request for sixteen blocks from
// sixteen requests for one. It also checks that blocks are the only kind asked for.
std::vector<std::vector<Hash32>> getdata_in(const test::Frames& frames) {
  std::vector<std::vector<Hash32>> out;
  for (const Message* m : frames.of("getdata")) {
    const auto items = *decode_inv(m->payload);
    for (const InvItem& i : items) EXPECT_EQ(i.kind, INV_BLOCK);
    out.push_back(test::hashes_of(items));
  }
  return out;
}

TEST_F(HeaderSync, AnEmptyBatchDoesNothing) {
  auto [peer, remote] = ready();
  {
    std::lock_guard lock(peer->mutex);
    // Starting from 7 shows up both mistakes: a reset would leave 0 and a count of one more would
    // leave 8.
    peer->state.unconnecting_headers = 7;
  }
  ASSERT_TRUE(remote.send_frame("headers", headers_payload({})));
  EXPECT_TRUE(until_pong(remote).messages.empty());
  std::lock_guard lock(peer->mutex);
  EXPECT_EQ(peer->state.unconnecting_headers, 7u);
}

TEST_F(HeaderSync, AFullBatchAsksForTheNextOne) {
  // 3,999 splits into a full batch of 2,000 and a second one that is a single header short of
  // full.
  const std::vector<Block> chain = test::mine_branch(test::tip_entry_of(*node), 3'999);
  const std::vector<BlockHeader> headers = test::headers_of(chain);
  auto [peer, remote] = ready("203.0.113.7:1000", true, 5);
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(headers).first(2'000))));
  const auto first = getheaders_in(until_pong(remote));
  ASSERT_EQ(first.size(), 1u);
  std::vector<Hash32> want = locator_of(*node);
  // The request starts from the last header received, followed by the node's own locator. That
  // locator has not moved, because no block has arrived, only headers.
  want.insert(want.begin(), headers[1'999].hash());
  EXPECT_EQ(first[0], want);
  EXPECT_EQ(height(peer), 2'000u);

  ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(headers).subspan(2'000))));
  // A batch that is not full means the sender has no more, so nothing further is asked.
  EXPECT_TRUE(getheaders_in(until_pong(remote)).empty());
  EXPECT_EQ(height(peer), 3'999u);
  EXPECT_TRUE(test::knows_header(*node, headers.back().hash()));
}

TEST_F(HeaderSync, APeersHeightOnlyRises) {
  const std::vector<Block> chain = test::mine_branch(test::tip_entry_of(*node), 12);
  const std::vector<BlockHeader> headers = test::headers_of(chain);
  auto [peer, remote] = ready("203.0.113.7:1000", true, 50);
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(headers).first(10))));
  until_pong(remote);
  // The peer began at 50 and the ten headers reach only height 10, so the higher figure stands.
  EXPECT_EQ(height(peer), 50u);
  {
    std::lock_guard lock(peer->mutex);
    // Lowered by hand so that the repeated batch has something to raise: the height goes from 3 to
    // 10 although the node learns no new header.
    peer->state.height = 3;
  }
  // A batch of headers already known still counts.
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(headers).first(10))));
  until_pong(remote);
  EXPECT_EQ(height(peer), 10u);
}

TEST_F(HeaderSync, BatchesThatNeverConnect) {
  const std::vector<Block> orphans = test::mine_branch(test::tip_entry_of(*node), 2);
  const BlockHeader lost = orphans[1].header;  // its parent is unknown
  // Were good[0] the parent of the lost header, the later sends would connect. The tag sets this
  // branch apart from the orphans.
  const std::vector<Block> good = test::mine_branch(test::tip_entry_of(*node), 1, "b");
  auto [peer, remote] = ready("203.0.113.70:1");
  // An ASSERT inside the lambda leaves only the lambda, so a failed send is recorded but the test
  // body goes on.
  const auto send_lost = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(&lost, 1))));
  };
  // Twenty in a row are each answered with a plain "getheaders".
  send_lost(20);
  auto asked = getheaders_in(until_pong(remote));
  ASSERT_EQ(asked.size(), 20u);
  // The node still stands at genesis, so its plain locator is that one hash.
  for (const auto& locator : asked) EXPECT_EQ(locator, std::vector<Hash32>{node->params.genesis_hash});
  // An accepted batch starts the count again.
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(std::span(&good[0].header, 1))));
  // By now forty unconnected batches have come in all, but never more than twenty in a row, hence
  // the score of 0 below.
  send_lost(20);
  asked = getheaders_in(until_pong(remote));
  EXPECT_EQ(asked.size(), 20u);
  EXPECT_EQ(ban_score(peer), 0u);
  // The twenty-first in a row is penalised.
  testing::internal::CaptureStderr();
  // Capturing starts before this send so that the disconnect line cannot be missed, and the text
  // is fetched only after the peer has left the list.
  send_lost(1);
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "disconnecting 203.0.113.70:1: headers never connect\n");
}

TEST_F(HeaderSync, BadWorkStopsAtTheBatchThatHoldsIt) {
  // The node checks the first new header alone, then batches of 32: a header with bad
  // work costs at most its batch, and what came before it is kept.
  const struct {
    // The batches cover indexes 0, then 1 to 32, then 33 to 39. Bad work at 20 loses the whole
    // second batch and keeps 1 header; bad work at 33 loses only the third and keeps 33.
    std::size_t bad_at;
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {20, 1}, {33, 33}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad_at);
    // The cases share one node, so each gets its own tag and address. Headers kept from an earlier
    // case must not count as known here, nor may the earlier peer's penalty touch this one.
    const std::vector<Block> chain =
        test::mine_branch(test::tip_entry_of(*node), 40, "w" + std::to_string(n), c.bad_at);
    const std::string address = "203.0.113." + std::to_string(80 + n++) + ":1";
    auto [peer, remote] = ready(address);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(remote.send_frame("headers", headers_payload(test::headers_of(chain))));
    EXPECT_TRUE(remote.closed_by_node());
    EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "disconnecting " + address + ": insufficient proof of work\n");
    // What is kept must be exactly the front of the branch, with no header after the cut.
    for (std::size_t i = 0; i < chain.size(); ++i)
      EXPECT_EQ(test::knows_header(*node, chain[i].header.hash()), i < c.kept) << i;
  }
}

TEST_F(HeaderSync, AShortNewBranchIsAskedOfItsSender) {
  // Another ready peer that has every block: were the blocks left to the scheduler, it
  // would get its share.
  auto [other, r_other] = ready("203.0.113.90:1", true, 100);
  auto [sender, remote] = ready("203.0.113.91:1", true, 100);
  const std::vector<Block> sixteen = test::mine_branch(test::tip_entry_of(*node), 16);
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(test::headers_of(sixteen))));
  // The sender gets one request holding all sixteen hashes, in branch order.
  EXPECT_EQ(getdata_in(until_pong(remote)), std::vector<std::vector<Hash32>>{test::ids_of(sixteen)});
  EXPECT_TRUE(getdata_in(until_pong(r_other)).empty());
}

TEST_F(HeaderSync, ALongerBranchIsLeftToTheScheduler) {
  auto [other, r_other] = ready("203.0.113.92:1", true, 100);
  auto [sender, remote] = ready("203.0.113.93:1", true, 100);
  // One more than the sixteen that are still asked of the sender directly.
  const std::vector<Block> seventeen = test::mine_branch(test::tip_entry_of(*node), 17);
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(test::headers_of(seventeen))));
  const auto to_sender = getdata_in(until_pong(remote));
  const auto to_other = getdata_in(until_pong(r_other));
  // One pass spreads them: one "getdata" each, consecutive heights alternating.
  ASSERT_EQ(to_sender.size(), 1u);
  ASSERT_EQ(to_other.size(), 1u);
  EXPECT_EQ(to_sender[0].size() + to_other[0].size(), 17u);
  // Seventeen heights taken in turn split into 9 and 8; which peer gets the extra one is left
  // open.
  EXPECT_GE(std::min(to_sender[0].size(), to_other[0].size()), 8u);
}

TEST_F(HeaderSync, BlocksInFlightAreNotAskedTwice) {
  // Its height of 0 means it has no block to offer. It is here to lend its id to a request and to
  // show below that it is asked for nothing.
  auto [holder, r_holder] = ready("203.0.113.96:1", true, 0);
  auto [sender, remote] = ready("203.0.113.94:1", true, 100);
  const std::vector<Block> branch = test::mine_branch(test::tip_entry_of(*node), 4);
  const std::vector<Hash32> ids = test::ids_of(branch);
  const std::uint64_t elsewhere = holder->id;
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    // Stamped with the present time so that the request is a fresh one.
    node->net.in_flight[ids[1]] = InFlight{elsewhere, std::chrono::steady_clock::now()};
  }
  ASSERT_TRUE(remote.send_frame("headers", headers_payload(test::headers_of(branch))));
  EXPECT_EQ(getdata_in(until_pong(remote)), (std::vector<std::vector<Hash32>>{{ids[0], ids[2], ids[3]}}));
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    // Asking also records the request under the sender's id, while the entry of the other peer
    // keeps its owner.
    EXPECT_EQ(node->net.in_flight.at(ids[0]).peer_id, sender->id);
    EXPECT_EQ(node->net.in_flight.at(ids[1]).peer_id, elsewhere);
  }
  // A second sender of the same branch gets nothing directly, and the scheduler still
  // runs: the peer that holds nothing is given nothing either, all being in flight.
  auto [second, r2] = ready("203.0.113.95:1", true, 100);
  ASSERT_TRUE(r2.send_frame("headers", headers_payload(test::headers_of(branch))));
  EXPECT_TRUE(getdata_in(until_pong(r2)).empty());
}

TEST_F(HeaderSync, TheTipIsAnnouncedToReadyPeersOnly) {
  auto [a, ra] = ready("203.0.113.100:1");
  auto [b, rb] = ready("203.0.113.101:1", false);
  auto [waiting, rw] = connect("203.0.113.102:1");
  ASSERT_TRUE(rw.send_frame("version", encode_version(test::version_with(0))));
  // The remote has sent its version but not its verack, so this handshake stays half done until
  // the end of the test.
  ASSERT_TRUE(test::read_until(rw, "verack"));
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    // A marker: a new tip must empty the set of rejected transactions, which the test checks after
    // the block.
    node->net.rejected_txs.insert(filled(1));
  }
  ASSERT_TRUE(generate_blocks(*node, 1));
  const BlockHeader tip = test::tip_entry_of(*node).header;
  for (const test::Remote* r : {&ra, &rb}) {
    const test::Frames frames = until_pong(*r);
    // One announcement each, carrying the tip's header and nothing else.
    ASSERT_EQ(frames.count("headers"), 1u);
    EXPECT_EQ(*decode_headers(frames.of("headers")[0]->payload), std::vector<BlockHeader>{tip});
  }
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    EXPECT_TRUE(node->net.rejected_txs.empty());
  }
  // The peer still in its handshake was passed over: its next frame answers its verack.
  ASSERT_TRUE(rw.send_frame("verack", {}));
  // Frames come in order, so an announcement sent earlier would be read here in place of
  // "getheaders".
  auto next = rw.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command, "getheaders");
}

TEST_F(HeaderSync, ANodeCatchingUpAnnouncesNothing) {
  auto [peer, remote] = ready();
  // Five headers above a tip that has just moved: not in step with the network.
  const std::vector<Block> ahead = test::mine_branch(test::tip_entry_of(*node), 6);
  ASSERT_TRUE(node->submit_headers(test::headers_of(ahead)));
  ASSERT_TRUE(node->submit_block(ahead[0], true));
  {
    std::lock_guard lock(node->chain_mutex);
    // Guards the premise: on a synced node the checks below would test nothing.
    ASSERT_FALSE(node->chain.is_synced());
  }
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    // Added after the block went in, so that the call below is what gets measured.
    node->net.rejected_txs.insert(filled(1));
  }
  // While catching up both effects of a new tip are held back: no "headers" goes out and the
  // rejected set keeps its entry.
  announce_tip(*node);
  EXPECT_EQ(until_pong(remote).count("headers"), 0u);
  std::lock_guard lock(node->net.rejected_txs_mutex);
  EXPECT_EQ(node->net.rejected_txs.size(), 1u);
}

}  // namespace
}  // namespace klov
