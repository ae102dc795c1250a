#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "e2e/free_port.h"

namespace klov {
namespace {

struct Pair {
  Socket near, far;
};

// Port 0 lets the system choose a free port, which local_port reads back. The connect can finish
// before the accept, because the kernel completes the handshake and queues the connection; that is
// why one thread can do both.
Pair loopback() {
  auto listener = listen_tcp4("127.0.0.1", 0, 1);
  EXPECT_TRUE(listener);
  auto far = connect_tcp4("127.0.0.1", *local_port(*listener), 2000);
  EXPECT_TRUE(far);
  std::optional<Socket> near;
  // An accept can succeed and still hold no socket when nothing is waiting yet, so the loop waits
  // up to a second and tries again.
  while (!near) {
    wait_readable(*listener, 1000);
    near = std::move(*accept_connection(*listener));
  }
  // Receive time-outs only have meaning on a blocking socket; a non-blocking one would report that
  // no data is there at once.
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
  // The bound is 90 ms for a time-out of 100, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  auto remote = remote_address(p.near);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ip, *IpAddress::parse("127.0.0.1"));
  EXPECT_NE(remote->port, 0);
  EXPECT_FALSE(remote_address(Socket()));
}

SocketAddress at(std::string_view text) { return *SocketAddress::parse(text); }

// A connection accepted from a blocking listener, with the far end that made it.
Pair accepted_from(const Socket& listener, const SocketAddress& target) {
  auto far = connect_tcp(target, 2000);
  EXPECT_TRUE(far) << target.to_string() << ": " << far.error();
  auto near = accept_connection(listener);
  // The outer test is for an error, the inner one for an accept that returned no connection.
  EXPECT_TRUE(near && *near);
  return {std::move(**near), std::move(*far)};
}

TEST(Socket, ListenAndConnectOnBothFamilies) {
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    auto listener = listen_tcp(at(where), 4);
    ASSERT_TRUE(listener) << where << ": " << listener.error();
    const std::uint16_t port = *local_port(*listener);
    ASSERT_NE(port, 0);
    SocketAddress target = at(where);
    target.port = port;
    Pair p = accepted_from(*listener, target);
    // Only the IP is compared here, because the system picks the connecting end's port. Seen from
    // the far end the peer is the listener, so there the port must match too.
    EXPECT_EQ(remote_address(p.near)->ip, target.ip) << where;
    EXPECT_EQ(remote_address(p.far), target) << where;
  }
  // A port already taken is refused with the system's text.
  auto first = listen_tcp(at("127.0.0.1:0"), 4);
  ASSERT_TRUE(first);
  auto again = listen_tcp(SocketAddress{*IpAddress::parse("127.0.0.1"), *local_port(*first)}, 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Address already in use");
}

// An IPv4 peer of a listener on every IPv6 address arrives as ::ffff:a.b.c.d; it is told
// apart, banned and limited as the IPv4 address it is.
TEST(Socket, MappedPeersComeBackAsIPv4) {
  // The IPv4 connect below can only reach this listener if its socket is not restricted to IPv6.
  auto listener = listen_tcp(at("[::]:0"), 4);
  ASSERT_TRUE(listener) << listener.error();
  Pair p = accepted_from(*listener, SocketAddress{*IpAddress::parse("127.0.0.1"), *local_port(*listener)});
  auto remote = remote_address(p.near);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->ip.is_v4());
  EXPECT_EQ(remote->ip, *IpAddress::parse("127.0.0.1"));
}

TEST(Socket, ConnectFailuresAndTimeOut) {
  // A port nothing listens on refuses at once. It is drawn below the system's range: one
  // the system picked and released may be picked again for another test's listener.
  const std::uint16_t closed = test::free_port();
  auto refused = connect_tcp(SocketAddress{*IpAddress::parse("127.0.0.1"), closed}, 2000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused");
  EXPECT_EQ(connect_tcp4("::1", 1, 100).error(), "invalid IPv4 address");

  // A listener whose queue is full drops the next handshake: the connect gives up.
  auto full = listen_tcp(at("127.0.0.1:0"), 0);
  ASSERT_TRUE(full);
  const SocketAddress target{*IpAddress::parse("127.0.0.1"), *local_port(*full)};
  std::vector<Socket> queued;
  std::optional<std::string> timed_out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto c = connect_tcp(target, 200);
    if (c) queued.push_back(std::move(*c));
    else timed_out = c.error();
  }
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, "Connection timed out");
  // Without the time limit the system would try for about two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Socket, HostNameLookups) {
  auto local = resolve_host("localhost", 9483);
  ASSERT_TRUE(local) << local.error();
  // The name may resolve to ::1 as well, so the IPv4 entry only has to be somewhere in the list.
  EXPECT_NE(std::find(local->begin(), local->end(), at("127.0.0.1:9483")), local->end());
  for (const SocketAddress& a : *local) EXPECT_EQ(a.port, 9483);
  // A numeric address gives exactly one entry, and IPv6 is written without brackets here because
  // the port is a separate argument.
  EXPECT_EQ(resolve_host("10.1.2.3", 5), std::vector<SocketAddress>{at("10.1.2.3:5")});
  EXPECT_EQ(resolve_host("2001:db8::9", 7), std::vector<SocketAddress>{at("[2001:db8::9]:7")});
  // The .invalid domain is reserved and never resolves, so this fails with or without a working
  // name server.
  EXPECT_FALSE(resolve_host("no-such-host.invalid", 1));
  EXPECT_FALSE(resolve_host("", 1));
}

}  // namespace
}  // namespace klov
