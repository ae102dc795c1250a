/*
 * Builds NetState values directly, with no node or socket, and checks what a new one holds and how
 * add_node extends its list of peers.
 */
#include "net/net_state.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

TEST(NetState, StartsEmptyWithTheCommandLinePeers) {
  NetState net({"10.0.0.5", "seed.example:9483", "10.0.0.5"}, true);
  EXPECT_EQ(net.added_nodes, (std::vector<std::string>{"10.0.0.5", "seed.example:9483", "10.0.0.5"}));
  EXPECT_TRUE(net.connect_only);
  EXPECT_EQ(net.next_peer_id.fetch_add(1), 1u);
  EXPECT_EQ(net.listen_port, 0);
  EXPECT_FALSE(net.want_mempool);
  EXPECT_EQ(net.pending_connects, 0u);
  EXPECT_TRUE(net.peers.empty() && net.in_flight.empty() && net.tx_requests.empty() &&
              net.rejected_txs.empty() && net.addresses.empty() && net.bans.empty());
  // Two states draw two nonces.
  NetState other({}, false);
  EXPECT_NE(net.local_nonce, other.local_nonce);
}

TEST(NetState, AddNodeKeepsOneOfEachText) {
  NetState net({}, false);
  add_node(net, "10.0.0.5");
  add_node(net, "10.0.0.5");
  // Texts are compared exactly, so a port suffix or another letter case makes a new entry.
  add_node(net, "10.0.0.5:9483");
  add_node(net, "Seed.example");
  add_node(net, "seed.example");
  EXPECT_EQ(net.added_nodes,
            (std::vector<std::string>{"10.0.0.5", "10.0.0.5:9483", "Seed.example", "seed.example"}));
}

}  // namespace
}  // namespace klov
