#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "net/message_handler.h"
#include "net/network.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;

NodeHandle start_with(const test::TempDir& dir, std::vector<std::string> args) {
  args.push_back("-regtest");
  args.push_back("-datadir=" + dir.path().string());
  auto config = Config::from_args(args);
  auto node = Node::start(std::move(*config));
  if (!node) throw std::runtime_error(node.error());
  return *node;
}

TEST(NetworkStart, WithoutAListenAddressNothingListensOrPrints) {
  test::TempDir dir;
  testing::internal::CaptureStderr();
  NodeHandle node = start_with(dir, {"-nolisten"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(node->net.listen_port, 0);
  EXPECT_EQ(node->net.handler.load(), &handle_message);
  wake_listener(node->net);  // nothing to wake
  test::stop_node(node);
}

TEST(NetworkStart, APortInUseIsReportedAndTheNodeStillDialsOut) {
  test::TempDir dir;
  // Binding port 0 lets the system pick a free port. The listener lives until the test ends, so
  // the node's own bind to that port must fail.
  test::FarListener taken("0.0.0.0:0");
  test::FarListener peer;
  const std::string port = std::to_string(taken.port);
  testing::internal::CaptureStderr();
  NodeHandle node = start_with(dir, {"-port=" + port, "-addnode=" + peer.at().to_string()});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot listen on 0.0.0.0:" + port + ": Address already in use. Incoming connections are disabled.\n");
  EXPECT_EQ(node->net.listen_port, 0);
  // The maintenance thread's first tick dials the added node.
  auto remote = peer.accept();
  ASSERT_TRUE(remote);
  auto version = remote->read();
  ASSERT_TRUE(version && version->command == "version");
  test::stop_node(node);
}

// Listening on a port drawn for this process: one the system picked could be picked
// again for another test's listener once this one closes.
class Started : public test::ListeningNode {
 protected:
  std::vector<std::string> options() const override {
    return {"-regtest", "-port=" + std::to_string(test::free_port())};
  }
};

TEST_F(Started, ShutDownWakesAndClosesTheListener) {
  const std::uint16_t listening = port();
  ASSERT_NE(listening, 0);
  auto remote = dial();
  // A frame from the node shows that it has taken the connection, so the close seen below is that
  // of a running peer.
  ASSERT_TRUE(remote && remote->read());
  test::stop_node(node);  // every thread, the listener's too, let go of the node
  EXPECT_TRUE(remote->closed_by_node());
  EXPECT_FALSE(connect_tcp4("127.0.0.1", listening, 1000));
}

}  // namespace
}  // namespace klov
