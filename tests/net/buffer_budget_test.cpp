#include "net/buffer_budget.h"

#include <gtest/gtest.h>

#include "net/net_state.h"
#include "params/params.h"

namespace klov {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

struct Budget : ::testing::Test {
  NetState net{{}, false};

  PeerHandle peer(std::uint64_t id) {
    auto p = std::make_shared<Peer>(id, *SocketAddress::parse("10.0.0.1:9483"), true, Socket(),
                                    std::make_shared<FrameChannel>(WRITE_QUEUE_FRAMES), &net);
    net.peers.emplace(id, p);
    return p;
  }
};

TEST_F(Budget, BeyondTheBoundThoseHoldingTheMostGoFirst) {
  auto a = peer(1), b = peer(2), c = peer(3), d = peer(4);
  hold_buffer(*a, 100 * MiB);
  hold_buffer(*b, 300 * MiB);
  hold_buffer(*c, 112 * MiB);
  EXPECT_TRUE(a->alive && b->alive && c->alive);  // 512 MiB: at the bound
  hold_buffer(*d, 200 * MiB);
  EXPECT_FALSE(b->alive);  // the heaviest alone brings the rest within it
  EXPECT_TRUE(a->alive && c->alive && d->alive);
  release_buffer(*b, 300 * MiB);
  EXPECT_EQ(net.buffered_bytes, 412 * MiB);

  // Two must go when the heaviest alone is not enough.
  hold_buffer(*a, 350 * MiB);  // a 450, d 200, c 112
  EXPECT_FALSE(a->alive);
  EXPECT_TRUE(c->alive && d->alive);
  hold_buffer(*c, 300 * MiB);  // a (going) 450, c 412, d 200: the live ones pass it
  EXPECT_FALSE(c->alive);
  EXPECT_TRUE(d->alive);
}

TEST_F(Budget, QueuedFramesCountUntilSentOrDropped) {
  auto p = peer(1);
  const Frame frame = frame_message(Params::regtest().message_start, "inv", Bytes(34, 0));
  queue_frame(*p, frame);
  queue_frame(*p, frame);
  EXPECT_EQ(net.buffered_bytes, 2 * frame->size());
  EXPECT_EQ(p->buffered, 2 * frame->size());
  shutdown_socket(*p);  // the channel closes and its frames are let go
  EXPECT_EQ(net.buffered_bytes, 0u);
  queue_frame(*p, frame);  // refused by the closed channel
  EXPECT_EQ(net.buffered_bytes, 0u);
}

}  // namespace
}  // namespace klov
