/*
 * Checks which inbound connections a node lets in, at two levels. The Admission tests call
 * admit_inbound directly after arranging peers, bans or the session count by hand. The Listener
 * tests dial the node's real port from chosen loopback addresses, taking its "version" frame as
 * the sign of admission and a silent close as refusal. They also cover a full node, which either
 * makes room by ending another connection or turns the newcomer away.
 */
#include "net/listener.h"

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::sa;

// The admission rules, over peers whose addresses are given in-process.
using Admission = test::QuietNode;

TEST_F(Admission, AFifthFromOnePublicAddressIsRefused) {
  // Holds both ends of each connection so that the peers stay counted.
  std::vector<std::pair<PeerHandle, test::Remote>> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect("5.6.7.8:" + std::to_string(1000 + i)));
  EXPECT_FALSE(admit_inbound(node->net, sa("5.6.7.8:2000")));
  EXPECT_TRUE(admit_inbound(node->net, sa("5.6.7.9:1000")));
  // Outbound peers from that address do not count.
  shutdown_socket(*held.back().first);
  // The place is free only once the peer has left the list, which happens some time after the
  // socket is shut down.
  ASSERT_TRUE(eventually([&] { return !listed(held.back().first->id); }));
  // The address now has three inbound peers and one outbound. Counting all four would refuse the
  // next one.
  held.push_back(connect("5.6.7.8:3000", false));
  EXPECT_TRUE(admit_inbound(node->net, sa("5.6.7.8:2000")));

  for (int i = 0; i < 4; ++i) held.push_back(connect("[2001:db8::1]:" + std::to_string(1000 + i)));
  EXPECT_FALSE(admit_inbound(node->net, sa("[2001:db8::1]:9")));
  // Loopback may open any number.
  for (const char* local : {"127.0.0.1", "[::1]"}) {
    // Five is already one more than the four a public address may hold.
    for (int i = 0; i < 5; ++i) held.push_back(connect(std::string(local) + ":" + std::to_string(4000 + i)));
    EXPECT_TRUE(admit_inbound(node->net, sa(std::string(local) + ":5000"))) << local;
  }
}

TEST_F(Admission, ABanHoldsUntilItsDeadline) {
  // Deadlines are Unix seconds. The margin of 100 keeps the running bans in force however slowly
  // the test runs, and now - 1 is already past.
  const std::uint64_t now = unix_now();
  {
    std::lock_guard lock(node->net.bans_mutex);
    node->net.bans[*IpAddress::parse("203.0.113.5")] = now + 100;
    node->net.bans[*IpAddress::parse("127.0.0.1")] = now + 100;  // the limit's exemption is not the ban's
    node->net.bans[*IpAddress::parse("203.0.113.6")] = now - 1;
    node->net.bans[*IpAddress::parse("2001:db8::6")] = now + 100;
  }
  EXPECT_FALSE(admit_inbound(node->net, sa("203.0.113.5:1")));
  EXPECT_FALSE(admit_inbound(node->net, sa("127.0.0.1:1")));
  EXPECT_FALSE(admit_inbound(node->net, sa("[2001:db8::6]:1")));
  // Run out but not yet expired from the table: admitted.
  EXPECT_TRUE(admit_inbound(node->net, sa("203.0.113.6:1")));
  EXPECT_TRUE(admit_inbound(node->net, sa("203.0.113.7:1")));
}

TEST_F(Admission, ConnectionsStillWindingDownHoldTheirPlace) {
  auto& sessions = *node->net.inbound_sessions;
  // No peer is connected; the counter alone causes the refusal, and it applies to loopback too,
  // which the limit per address spares.
  sessions = MAX_INBOUND_SESSIONS;
  EXPECT_FALSE(admit_inbound(node->net, sa("127.0.0.1:1")));
  sessions = MAX_INBOUND_SESSIONS - 1;
  EXPECT_TRUE(admit_inbound(node->net, sa("127.0.0.1:1")));
  // No real sessions stand behind the number, so it is put back by hand.
  sessions = 0;
}

// The listener over real sockets: every 127.x.y.z is this machine, and each 127.x is an
// address group of its own.
using Listener = test::ListeningNode;

TEST_F(Listener, AdmitsAndHandsOverToTheSession) {
  EXPECT_EQ(node->net.handler.load(), &test::stand_in_handler);
  ASSERT_NE(port(), 0);
  auto remote = dial("127.0.0.9");
  ASSERT_TRUE(remote);
  // Waiting for the node's first frame makes sure the peer has been admitted before the list is
  // examined.
  auto version = remote->read();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->command, "version");
  auto peers = snapshot_peers(node->net);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0]->inbound);
  EXPECT_EQ(peers[0]->addr.ip, *IpAddress::parse("127.0.0.9"));
  // The port the node recorded must be the one the dialling socket was given. getsockname reports
  // it in network byte order, hence ntohs.
  EXPECT_EQ(peers[0]->addr.port, ntohs([&] {
              sockaddr_in local{};
              socklen_t len = sizeof local;
              getsockname(remote->socket.fd(), reinterpret_cast<sockaddr*>(&local), &len);
              return local.sin_port;
            }()));
}

TEST_F(Listener, AConnectionCountsUntilBothItsThreadsHaveEnded) {
  auto remote = dial();
  // The frame read here proves that the session is running, so the count of 1 is not a race.
  ASSERT_TRUE(remote && remote->read());
  EXPECT_EQ(*node->net.inbound_sessions, 1u);
  remote->socket.close();
  // Polled, since the threads end in their own time after the remote closes.
  EXPECT_TRUE(eventually([&] { return *node->net.inbound_sessions == 0; }));
}

TEST_F(Listener, ABannedAddressIsRefusedAtAccept) {
  {
    std::lock_guard lock(node->net.bans_mutex);
    node->net.bans[*IpAddress::parse("127.0.0.7")] = unix_now() + 100;
    node->net.bans[*IpAddress::parse("127.0.0.8")] = unix_now() - 1;
  }
  // The dial itself succeeds even for a banned address, as the system completes the connection;
  // the refusal shows only afterwards, as a close without any frame.
  auto banned = dial("127.0.0.7");
  ASSERT_TRUE(banned);
  EXPECT_TRUE(test::refused_silently(*banned));
  auto expired = dial("127.0.0.8");
  ASSERT_TRUE(expired);
  auto version = expired->read();
  EXPECT_TRUE(version && version->command == "version");
  // Only the peer whose ban had run out is listed.
  EXPECT_EQ(snapshot_peers(node->net).size(), 1u);
}

TEST_F(Listener, AtAHundredEachInItsOwnGroupANewcomerIsRefused) {
  std::vector<test::Remote> held;
  // 127.1 to 127.100 give a hundred groups with one member each.
  for (int g = 1; g <= 100; ++g) {
    auto r = dial("127." + std::to_string(g) + ".0.1");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->read());  // admitted: its "version" came
    held.push_back(std::move(*r));
  }
  ASSERT_EQ(inbound_count(), 100u);
  // A 101st group: no group is larger than another, so nobody is ended in its favour.
  auto late = dial("127.101.0.1");
  ASSERT_TRUE(late);
  EXPECT_TRUE(test::refused_silently(*late));
  EXPECT_EQ(inbound_count(), 100u);
}

TEST_F(Listener, AtAHundredTheNewestOfTheLargestGroupMakesRoom) {
  std::vector<test::Remote> held;
  std::vector<std::string> sources;
  for (int g = 1; g <= 97; ++g) sources.push_back("127." + std::to_string(g) + ".0.1");
  for (int i = 1; i <= 3; ++i) sources.push_back("127.200.0." + std::to_string(i));
  for (const std::string& s : sources) {
    auto r = dial(s);
    ASSERT_TRUE(r);
    // Waiting for each "version" before the next dial fixes the order of admission, on which
    // "newest" depends.
    ASSERT_TRUE(r->read());
    held.push_back(std::move(*r));
  }
  ASSERT_EQ(inbound_count(), 100u);
  auto newcomer = dial("127.150.0.1");
  ASSERT_TRUE(newcomer);
  auto version = newcomer->read();
  ASSERT_TRUE(version && version->command == "version");
  // 127.200.0.3 was the newest of the three: its connection ends, the other two stay.
  EXPECT_TRUE(held.back().closed_by_node());
  // One left and one came, so the total stays at the limit.
  EXPECT_EQ(inbound_count(), 100u);
  std::vector<std::string> group;
  for (const PeerHandle& p : snapshot_peers(node->net))
    if (p->addr.ip.octets()[1] == 200) group.push_back(p->addr.ip.to_string());
  // Sorted so that the comparison does not depend on the order of the peer list.
  std::sort(group.begin(), group.end());
  EXPECT_EQ(group, (std::vector<std::string>{"127.200.0.1", "127.200.0.2"}));
}

}  // namespace
}  // namespace klov
