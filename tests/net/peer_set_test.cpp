/*
 * Checks the views taken of the peer set, and its shutdown, with real loopback connections whose
 * remote ends the test drives. A connected peer is listed at once, but counts as ready only after
 * the node has handled its "version" and "verack". That happens on other threads, so the tests
 * wait with eventually before they look.
 */
#include "net/peer_set.h"

#include <gtest/gtest.h>

#include "net_fixture.h"

namespace klov {
namespace {

using test::eventually;
using PeerSet = test::NetNode;

TEST_F(PeerSet, OnlyReadyPeersCountAndShowOldestFirst) {
  EXPECT_TRUE(peer_infos(node->net).empty());
  const auto made = std::chrono::steady_clock::now();
  auto [first, r1] = connect("203.0.113.1:1001", true);
  auto [waiting, r2] = connect("203.0.113.2:1002", false);
  auto [third, r3] = connect("[2001:db8::3]:1003", false);
  // The third peer shakes hands before the first, so the order checked below cannot come from who
  // became ready first.
  r3.handshake();
  r1.handshake();
  ASSERT_TRUE(eventually([&] { return connection_count(node->net) == 2; }));
  {
    std::lock_guard lock(third->mutex);
    third->state.height = 42;
    third->state.ping_ms = 15;
  }
  const auto infos = peer_infos(node->net);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].addr, "203.0.113.1:1001");
  EXPECT_TRUE(infos[0].inbound);
  EXPECT_EQ(infos[0].agent, "/test/");
  EXPECT_EQ(infos[0].ping_ms, std::nullopt);
  EXPECT_EQ(infos[1].addr, "[2001:db8::3]:1003");
  EXPECT_FALSE(infos[1].inbound);
  EXPECT_EQ(infos[1].height, 42u);
  EXPECT_EQ(infos[1].ping_ms, 15u);
  const auto since = std::chrono::steady_clock::now() - made;
  // The clock was read before any peer connected, so the whole seconds since then are an upper
  // bound on the peer's age.
  EXPECT_LE(infos[1].connected_secs,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()));

  const auto all = snapshot_peers(node->net);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(ready_peers(all).size(), 2u);
  const auto in = inbound_peers(all);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]->id, first->id);
  // Heights come back in the order asked for, and a peer that is not ready is included with height
  // 0.
  auto heights = peer_heights({third, waiting});
  EXPECT_EQ(heights, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{third->id, 42}, {waiting->id, 0}}));
}

TEST_F(PeerSet, DisconnectAllShutsEveryPeerDown) {
  auto [a, ra] = connect("203.0.113.1:1");
  auto [b, rb] = connect("203.0.113.2:2");
  // Only one of the two is ready, so the shutdown is shown to reach peers in mid-handshake too.
  rb.handshake();
  disconnect_all(node->net);
  EXPECT_FALSE(a->alive);
  EXPECT_FALSE(b->alive);
  EXPECT_TRUE(ra.closed_by_node());
  EXPECT_TRUE(rb.closed_by_node());
  // The alive flags are down when disconnect_all returns, but the peers may leave the set a little
  // later.
  EXPECT_TRUE(eventually([&] { return snapshot_peers(node->net).empty(); }));
}

}  // namespace
}  // namespace klov
