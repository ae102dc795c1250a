#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace klov {
namespace {

struct Pair {
  Socket near, far;
};

Pair loopback() {
  auto listener = listen_tcp4("127.0.0.1", 0, 1);
  EXPECT_TRUE(listener);
  auto far = connect_tcp4("127.0.0.1", *local_port(*listener), 2000);
  EXPECT_TRUE(far);
  std::optional<Socket> near;
  while (!near) {
    wait_readable(*listener, 1000);
    near = std::move(*accept_connection(*listener));
  }
  EXPECT_TRUE(set_blocking(*near, true));
  return {std::move(*near), std::move(*far)};
}

TEST(Socket, DuplicatesShareOneConnection) {
  Pair p = loopback();
  auto reader = duplicate_socket(p.near);
  auto writer = duplicate_socket(p.near);
  ASSERT_TRUE(reader && writer);
  EXPECT_NE(reader->fd(), writer->fd());
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(send_whole(*writer, hello));
  std::uint8_t buf[8];
  IoResult r = receive_wait(p.far, buf);
  ASSERT_EQ(r.status, IoStatus::Done);
  EXPECT_EQ(r.bytes, 2u);
  // A shutdown through the first handle ends the reads of the duplicate.
  shutdown_both(p.near);
  EXPECT_EQ(receive_wait(*reader, buf).status, IoStatus::Closed);
  EXPECT_FALSE(send_whole(*writer, hello));
  EXPECT_FALSE(duplicate_socket(Socket()));
}

TEST(Socket, ReceiveTimeOutAndRemoteAddress) {
  Pair p = loopback();
  ASSERT_TRUE(set_receive_timeout(p.near, 100));
  ASSERT_TRUE(set_send_timeout(p.near, 100));
  std::uint8_t buf[8];
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = receive_wait(p.near, buf);
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_TRUE(r.error == EAGAIN || r.error == EWOULDBLOCK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  auto remote = remote_address(p.near);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ip, *IpAddress::parse("127.0.0.1"));
  EXPECT_NE(remote->port, 0);
  EXPECT_FALSE(remote_address(Socket()));
}

}  // namespace
}  // namespace klov
