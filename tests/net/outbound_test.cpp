/*
 * Dials loopback listeners and checks what each attempt leaves behind in the peer set and in the
 * address table. Attempts run apart from the test's own thread, so a test starts one with
 * spawn_connect, plays the far end by hand, and waits for no_attempt_left before it reads the
 * results. The table is shared with the node's threads, hence the addresses_mutex around lookups
 * and insertions. The last two tests fill the same table from DNS seeds instead.
 */
#include "net/outbound.h"

#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "net/message_handler.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::sa;

using Outbound = test::QuietNode;

TEST_F(Outbound, AConnectionBecomesAnOutboundPeer) {
  test::FarListener far;
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, far.at(), 5);
  }
  // Taken before the dial, so a stamp of this attempt cannot be smaller, even within the same
  // second.
  const std::uint64_t before = unix_now();
  spawn_connect(*node, far.at());
  {
    // Stamped before the attempt ends, so the same address is not picked again meanwhile.
    std::lock_guard lock(node->net.addresses_mutex);
    EXPECT_GE(node->net.addresses.at(far.at()).tried, before);
  }
  auto remote = far.accept();
  ASSERT_TRUE(remote);
  auto version = remote->read();
  ASSERT_TRUE(version && version->command == "version");
  ASSERT_TRUE(no_attempt_left());
  auto peers = snapshot_peers(node->net);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers[0]->inbound);
  EXPECT_EQ(peers[0]->addr, far.at());
  std::lock_guard lock(node->net.addresses_mutex);
  // The far end has sent nothing yet, so an open connection alone adds no failure.
  EXPECT_EQ(node->net.addresses.at(far.at()).fails, 0u);
}

// What the far end of an attempt does.
enum class FarEnd { Refuses, NeverAnswers, SendsItsVersionOnly };

// However an attempt ends short of a handshake, it counts once against the address, and
// the thirteenth removes it.
TEST_F(Outbound, FailuresCountUntilTheThirteenthRemovesTheAddress) {
  const struct {
    const char* name;
    FarEnd far_end;
  } cases[] = {
      {"refused", FarEnd::Refuses},
      {"accepted, never answered", FarEnd::NeverAnswers},
      {"version, no verack", FarEnd::SendsItsVersionOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(Params::regtest(), true);
    node->net.handler = handle_message;
    test::FarListener far;
    // A refused dial needs an address with no listener behind it; the other two cases must reach a
    // real one.
    const SocketAddress dead = c.far_end == FarEnd::Refuses ? test::refusing_address() : far.at();
    {
      std::lock_guard lock(node->net.addresses_mutex);
      add_address(node->net.addresses, dead, 5);
    }
    for (std::uint32_t attempt = 1; attempt <= 13; ++attempt) {
      spawn_connect(*node, dead);
      if (c.far_end != FarEnd::Refuses) {
        auto remote = far.accept();
        ASSERT_TRUE(remote);
        // The attempt is over as soon as the peer is listed, although its handshake is still open.
        ASSERT_TRUE(no_attempt_left());
        const std::vector<PeerHandle> peers = snapshot_peers(node->net);
        ASSERT_EQ(peers.size(), 1u);
        if (c.far_end == FarEnd::SendsItsVersionOnly) {
          ASSERT_TRUE(remote->send_frame("version", encode_version(test::version_with(0))));
          // Without this wait the timeout could strike before the version is handled, and the case
          // would merely repeat "never answered".
          ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(peers[0]->mutex);
            return peers[0]->state.version_received;
          }));
        }
        // The handshake limit runs out.
        Maintenance m(*node, Maintenance::Clock::now());
        // The tick is handed a time past the limit, so thirteen rounds cost no real waiting.
        m.tick(Maintenance::Clock::now() + HANDSHAKE_TIMEOUT + 1s);
        ASSERT_TRUE(eventually([&] { return snapshot_peers(node->net).empty(); }));
      }
      ASSERT_TRUE(no_attempt_left());
      std::lock_guard lock(node->net.addresses_mutex);
      // After attempt 1 the count is 1, after attempt 12 it is 12; attempt 13 leaves no entry to
      // look up.
      if (attempt <= 12) EXPECT_EQ(node->net.addresses.at(dead).fails, attempt);
      else EXPECT_FALSE(node->net.addresses.contains(dead));
    }
  }
  const SocketAddress dead = test::refusing_address();
  // An added node that is not in the table leaves the table as it was.
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, sa("8.8.8.8:9483"), 5);
  }
  // Comparing whole tables catches both an entry added for the dialed address and a changed record
  // of the unrelated one.
  const AddressTable before = node->net.addresses;
  spawn_connect(*node, dead);
  ASSERT_TRUE(no_attempt_left());
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_EQ(node->net.addresses, before);
  EXPECT_TRUE(snapshot_peers(node->net).empty());
}

// The listener still accepts, so the dial itself succeeds; with stop already set, the connection
// must end without becoming a peer and count as one failure.
TEST_F(Outbound, AConnectionMadeAfterTheStopIsAFailure) {
  test::FarListener far;
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, far.at(), 5);
  }
  node->stop = true;
  spawn_connect(*node, far.at());
  auto remote = far.accept();
  ASSERT_TRUE(remote);
  EXPECT_TRUE(test::refused_silently(*remote));
  ASSERT_TRUE(no_attempt_left());
  EXPECT_TRUE(snapshot_peers(node->net).empty());
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_EQ(node->net.addresses.at(far.at()).fails, 1u);
}

TEST_F(Outbound, SeedsAreLookedUpByNameAndFailedLookupsSkipped) {
  Params params = Params::regtest();
  // One name that cannot resolve, one that can, and a literal address: the failure comes first, to
  // show that the later seeds are still looked up.
  params.dns_seeds = {"no-such-host.invalid", "localhost", "10.9.8.7"};
  params.p2p_port = 4321;
  build(params);
  const std::uint64_t before = unix_now();
  resolve_seeds(node);
  std::lock_guard lock(node->net.addresses_mutex);
  ASSERT_TRUE(node->net.addresses.contains(sa("127.0.0.1:4321")));
  ASSERT_TRUE(node->net.addresses.contains(sa("10.9.8.7:4321")));
  // Every entry takes its port from p2p_port, counts as just seen and has never been tried.
  for (const auto& [address, info] : node->net.addresses) {
    EXPECT_EQ(address.port, 4321);
    EXPECT_GE(info.seen, before);
    EXPECT_EQ(info.tried, 0u);
  }
}

TEST_F(Outbound, OnlyTheMainAndTestNetworksHaveSeeds) {
  EXPECT_EQ(Params::main().dns_seeds.size(), 2u);
  EXPECT_EQ(Params::test().dns_seeds.size(), 1u);
  EXPECT_TRUE(Params::regtest().dns_seeds.empty());
  // With an empty seed list the lookup must leave the table empty.
  resolve_seeds(node);
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_TRUE(node->net.addresses.empty());
}

}  // namespace
}  // namespace klov
