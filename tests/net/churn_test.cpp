// Thousands of connections come and go, in and out, with and without a handshake:
// afterwards the process holds no more descriptors or threads than before, and every
// network table is as empty as it started.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "net/outbound.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::StandIn;

using Churn = test::ListeningNode;

TEST_F(Churn, ConnectionsComeAndGoLeavingNothingBehind) {
  test::FarListener far;
  const SocketAddress refusing = test::refusing_address();
  std::size_t handshakes = 0;
  const auto inbound_cycle = [&](bool handshake) {
    auto remote = dial();
    ASSERT_TRUE(remote);
    ASSERT_TRUE(remote->read());  // our "version": admitted
    if (!handshake) return;
    // Sent before the close, so read before the end of the stream: the peer is ready
    // for a moment, then leaves.
    remote->handshake();
    ++handshakes;
  };
  const auto outbound_cycle = [&](bool reachable) {
    if (!reachable) return spawn_connect(*node, refusing);
    spawn_connect(*node, far.at());
    auto remote = far.accept();
    ASSERT_TRUE(remote);
    ASSERT_TRUE(remote->read());
  };
  const auto settled = [&](std::size_t fds, std::size_t threads) {
    return eventually([&] {
      return snapshot_peers(node->net).empty() && node->net.pending_connects == 0 &&
             test::open_descriptors() == fds && test::process_threads() == threads;
    });
  };
  const std::size_t fds = test::open_descriptors(), threads = test::process_threads();
  for (int i = 0; i < 1000; ++i) inbound_cycle(false);
  for (int i = 0; i < 1000; ++i) inbound_cycle(true);
  for (int i = 0; i < 500; ++i) outbound_cycle(false);
  for (int i = 0; i < 500; ++i) outbound_cycle(true);

  EXPECT_TRUE(eventually([&] { return StandIn::get().count("verack") == handshakes; }));
  EXPECT_TRUE(settled(fds, threads)) << test::open_descriptors() << " descriptors (" << fds << " before), "
                                     << test::process_threads() << " threads (" << threads << " before)";
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    EXPECT_TRUE(node->net.in_flight.empty());
  }
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_TRUE(node->net.addresses.empty());
}

}  // namespace
}  // namespace klov
