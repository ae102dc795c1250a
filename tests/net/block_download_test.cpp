#include "net/block_download.h"

#include <gtest/gtest.h>

#include <set>

#include "connection_fixture.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Peers entered straight into the node's peer map, with no connection behind them: the
// scheduler reads their state and queues to their channels, which the test reads. The
// node has no maintenance thread, whose pass every 250 ms would schedule between the
// test's steps.
class Scheduler : public test::QuietNode {
 protected:
  struct Fake {
    PeerHandle peer;
    std::shared_ptr<FrameChannel> channel;
  };

  Fake fake_peer(std::uint32_t height, bool ready = true) {
    auto channel = std::make_shared<FrameChannel>(64);
    const std::uint64_t id = node->net.next_peer_id.fetch_add(1);
    auto peer = std::make_shared<Peer>(id, SocketAddress{IpAddress::v4({10, 9, 0, std::uint8_t(id)}), 1},
                                       true, Socket(), channel);
    peer->state.version_received = ready;
    peer->state.handshake_done = ready;
    peer->state.height = height;
    std::lock_guard lock(node->net.peers_mutex);
    node->net.peers.emplace(id, peer);
    return {peer, channel};
  }

  // The block ids of every "getdata" queued to the peer, one list per message.
  static std::vector<std::vector<Hash32>> requests_of(const Fake& f) {
    std::vector<std::vector<Hash32>> out;
    while (auto frame = f.channel->receive_for(0ms)) {
      const MessageHeader h = parse_header(std::span<const std::uint8_t, 24>((*frame)->data(), 24));
      EXPECT_EQ(command_name(h.command), "getdata");
      auto items = decode_inv(ByteView(**frame).subspan(24));
      EXPECT_TRUE(items);
      std::vector<Hash32> ids;
      for (const InvItem& i : *items) {
        EXPECT_EQ(i.kind, INV_BLOCK);
        ids.push_back(i.hash);
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

  // Headers of `count` blocks above the tip, their blocks kept for the test.
  std::vector<Block> known_headers(std::size_t count) {
    std::vector<Block> blocks = test::mine_branch(test::tip_entry_of(*node), count);
    EXPECT_TRUE(node->submit_headers(test::headers_of(blocks)));
    return blocks;
  }

  void hold(const Fake& f, std::size_t n, Clock::time_point at = Clock::now()) {
    std::lock_guard lock(node->net.in_flight_mutex);
    for (std::size_t i = 0; i < n; ++i) {
      Hash32 h = filled(0xEE);
      store_le64(h.bytes.data(), f.peer->id * 1000 + i);
      node->net.in_flight[h] = InFlight{f.peer->id, at};
    }
  }

  std::uint64_t holder(const Hash32& id) {
    std::lock_guard lock(node->net.in_flight_mutex);
    const auto it = node->net.in_flight.find(id);
    return it == node->net.in_flight.end() ? 0 : it->second.peer_id;
  }
};

TEST_F(Scheduler, NothingMissingSendsNothing) {
  const Fake p = fake_peer(100);
  schedule_block_downloads(*node);
  EXPECT_TRUE(requests_of(p).empty());
  EXPECT_EQ(test::in_flight_size(*node), 0u);
}

TEST_F(Scheduler, APeerReachingTheHeightIsEligible) {
  const std::vector<Hash32> ids = test::ids_of(known_headers(3));
  const Fake low = fake_peer(1);
  const Fake high = fake_peer(3);
  hold(high, 1);  // so that block 1 goes to the peer whose height just reaches it
  schedule_block_downloads(*node);
  EXPECT_EQ(requests_of(low), (std::vector<std::vector<Hash32>>{{ids[0]}}));
  EXPECT_EQ(requests_of(high), (std::vector<std::vector<Hash32>>{{ids[1], ids[2]}}));
  EXPECT_EQ(holder(ids[0]), low.peer->id);
  EXPECT_EQ(holder(ids[2]), high.peer->id);
}

TEST_F(Scheduler, EqualPeersTakeTurns) {
  const std::vector<Hash32> ids = test::ids_of(known_headers(5));
  const Fake a = fake_peer(10);
  const Fake b = fake_peer(10);
  schedule_block_downloads(*node);
  auto got_a = requests_of(a), got_b = requests_of(b);
  ASSERT_EQ(got_a.size(), 1u);
  ASSERT_EQ(got_b.size(), 1u);
  // Whichever the peer map yields first starts.
  if (got_a[0].size() < got_b[0].size()) std::swap(got_a, got_b);
  EXPECT_EQ(got_a[0], (std::vector{ids[0], ids[2], ids[4]}));
  EXPECT_EQ(got_b[0], (std::vector{ids[1], ids[3]}));
}

TEST_F(Scheduler, SixteenRequestsAreTheLimit) {
  const std::vector<Hash32> ids = test::ids_of(known_headers(20));
  const Fake full = fake_peer(100);
  hold(full, 16);
  const Fake over = fake_peer(100);
  hold(over, 20);  // as after a direct request
  const Fake almost = fake_peer(100);
  hold(almost, 15);
  schedule_block_downloads(*node);
  EXPECT_TRUE(requests_of(full).empty());
  EXPECT_TRUE(requests_of(over).empty());
  EXPECT_EQ(requests_of(almost), (std::vector<std::vector<Hash32>>{{ids[0]}}));
  // Nobody can take the rest: it waits.
  EXPECT_EQ(holder(ids[1]), 0u);
}

TEST_F(Scheduler, APeerInItsHandshakeIsNoCandidate) {
  known_headers(2);
  const Fake waiting = fake_peer(100, false);
  schedule_block_downloads(*node);
  EXPECT_TRUE(requests_of(waiting).empty());
  EXPECT_EQ(test::in_flight_size(*node), 0u);
}

TEST_F(Scheduler, TheWindowIsHeightsNotMissingBlocks) {
  const std::vector<Block> blocks = known_headers(300);
  // Heights 2 to 201 stored; height 1 missing, so the tip stays at the genesis block.
  for (std::size_t h = 2; h <= 201; ++h) ASSERT_TRUE(node->submit_block(blocks[h - 1], true));
  std::vector<MissingBlock> missing;
  {
    std::lock_guard lock(node->chain_mutex);
    ASSERT_EQ(node->chain.tip_height(), 0u);
    missing = missing_block_window(node->chain);
  }
  ASSERT_EQ(missing.size(), 56u);
  EXPECT_EQ(missing.front(), (MissingBlock{1, blocks[0].header.hash()}));
  EXPECT_EQ(missing[1], (MissingBlock{202, blocks[201].header.hash()}));
  EXPECT_EQ(missing.back(), (MissingBlock{256, blocks[255].header.hash()}));
}

TEST_F(Scheduler, TheWindowStartsWhereTheChainsPart) {
  const std::vector<Block> ours = test::mine_branch(test::tip_entry_of(*node), 3, "ours");
  for (const Block& b : ours) ASSERT_TRUE(node->submit_block(b, true));
  IndexEntry fork;
  {
    std::lock_guard lock(node->chain_mutex);
    fork = *node->chain.entry(node->chain.active[1]);
  }
  const std::vector<Block> longer = test::mine_branch(fork, 4, "theirs");
  ASSERT_TRUE(node->submit_headers(test::headers_of(longer)));
  std::lock_guard lock(node->chain_mutex);
  const std::vector<MissingBlock> missing = missing_block_window(node->chain);
  ASSERT_EQ(missing.size(), 4u);
  EXPECT_EQ(missing.front(), (MissingBlock{2, longer[0].header.hash()}));
}

TEST_F(Scheduler, StalledMeansStrictlyOlderThan120Seconds) {
  InFlightMap map;
  const auto now = Clock::now();
  map[filled(1)] = InFlight{1, now - 119s};
  map[filled(2)] = InFlight{2, now - 121s};
  map[filled(3)] = InFlight{3, now + 5s};  // a clock that reads earlier counts as 0
  map[filled(4)] = InFlight{2, now};
  EXPECT_EQ(stalled_peer_ids(map), (std::unordered_set<std::uint64_t>{2}));
}

TEST_F(Scheduler, InFlightHelpers) {
  InFlightMap map;
  const Fake p = fake_peer(1);
  map[filled(2)] = InFlight{99, Clock::now() - 50s};
  const std::vector<Hash32> fresh = drop_in_flight_hashes(std::vector{filled(1), filled(2), filled(3)}, map);
  EXPECT_EQ(fresh, (std::vector{filled(1), filled(3)}));
  mark_in_flight(fresh, *p.peer, map);
  EXPECT_EQ(map.at(filled(3)).peer_id, p.peer->id);
  map[filled(4)] = InFlight{p.peer->id, Clock::now() - 100s};
  const auto before = Clock::now();
  touch_peer_requests(map, p.peer->id);
  EXPECT_GE(map.at(filled(4)).requested_at, before);
  EXPECT_LT(map.at(filled(2)).requested_at, before);  // another peer's clock runs on
}

// A peer that left between the pass's copy of the peer list and its taking of the
// in-flight lock must not be given blocks that nobody would ever take back.
TEST_F(Scheduler, ALeavingPeerIsGivenNothing) {
  const std::vector<Hash32> ids = test::ids_of(known_headers(2));
  const Fake leaving = fake_peer(100);
  const Fake staying = fake_peer(100);
  shutdown_socket(*leaving.peer);  // still listed and ready, but no longer alive
  schedule_block_downloads(*node);
  EXPECT_TRUE(requests_of(leaving).empty());
  EXPECT_EQ(requests_of(staying), (std::vector<std::vector<Hash32>>{ids}));
}

TEST_F(Scheduler, RequestsOfDepartedPeersAreDropped) {
  const std::vector<Hash32> ids = test::ids_of(known_headers(2));
  const Fake live = fake_peer(100);
  // Held by a peer id that is in no peer map any more, made before this pass.
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    node->net.in_flight[ids[0]] = InFlight{live.peer->id + 1000, Clock::now() - 1s};
  }
  schedule_block_downloads(*node);
  EXPECT_EQ(requests_of(live), (std::vector<std::vector<Hash32>>{ids}));
  EXPECT_EQ(holder(ids[0]), live.peer->id);
}

TEST(DropDepartedRequests, OnlyUnlistedPeersRequestsMadeBeforeTheList) {
  const auto listed_at = Clock::now();
  InFlightMap map;
  map[filled(1)] = InFlight{1, listed_at - 1ms};  // listed
  map[filled(2)] = InFlight{2, listed_at - 1ms};  // left before the list was taken
  map[filled(3)] = InFlight{3, listed_at};        // joined after it: made no earlier
  map[filled(4)] = InFlight{4, listed_at + 1s};
  EXPECT_EQ(drop_departed_requests(map, {1}, listed_at), 1u);
  EXPECT_FALSE(map.contains(filled(2)));
  EXPECT_EQ(map.size(), 3u);
}

TEST(FewestInFlightPeer, ChoosesTheLeastLoadedEligibleFirstOnTies) {
  const std::vector<PeerHeight> candidates{{1, 10}, {2, 20}, {3, 20}, {4, 5}};
  const struct {
    InFlightCounts counts;
    std::uint32_t height;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {{}, 10, 1},
      {{}, 11, 2},
      {{{2, 3}}, 11, 3},
      {{{1, 2}, {2, 1}, {3, 1}, {4, 5}}, 1, 2},
      {{{4, 0}, {1, 1}, {2, 1}, {3, 1}}, 5, 4},
      {{{2, 16}, {3, 16}}, 11, std::nullopt},
      {{}, 21, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fewest_in_flight_peer(candidates, c.counts, c.height), c.want);
}

}  // namespace
}  // namespace klov
