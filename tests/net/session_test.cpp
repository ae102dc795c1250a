#include "net/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>

#include "connection_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::NetNode;
using test::StandIn;

using Session = NetNode;

TEST_F(Session, TheNodeSpeaksFirst) {
  auto [near, remote] = test::loopback_pair();
  add_peer(*node, std::move(near), *SocketAddress::parse("127.0.0.1:40001"), true);
  // The message start of regtest, byte for byte, then "version".
  std::array<std::uint8_t, 24> header;
  std::size_t got = 0;
  // A stream may hand over the 24 bytes in pieces, so each pass asks for what is still missing.
  while (got < header.size()) {
    const IoResult r = receive_wait(remote.socket, std::span(header).subspan(got));
    ASSERT_EQ(r.status, IoStatus::Done);
    got += r.bytes;
  }
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), test::hex("fb726b6c"));
  const MessageHeader h = parse_header(header);
  EXPECT_EQ(command_name(h.command), "version");
  ASSERT_EQ(h.length, 71u);
  Bytes payload(71);
  got = 0;
  while (got < payload.size()) got += receive_wait(remote.socket, std::span(payload).subspan(got)).bytes;
  auto v = decode_version(payload);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->genesis, node->params.genesis_hash);
  EXPECT_EQ(v->nonce, node->net.local_nonce);
  EXPECT_EQ(v->start_height, 0u);
  EXPECT_EQ(v->listen_port, 0);
  EXPECT_EQ(v->user_agent, Bytes(USER_AGENT.begin(), USER_AGENT.end()));

  // Connected but not ready: listed, not counted.
  auto peers = snapshot_peers(node->net);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]->id, 1u);
  EXPECT_TRUE(peers[0]->inbound);
  EXPECT_EQ(connection_count(node->net), 0u);
  remote.handshake();
  EXPECT_TRUE(eventually([&] { return connection_count(node->net) == 1; }));
}

TEST_F(Session, NoPeerWhenTheSocketCannotBeDuplicated) {
  add_peer(*node, Socket(), *SocketAddress::parse("127.0.0.1:1"), false);
  EXPECT_TRUE(snapshot_peers(node->net).empty());
  EXPECT_EQ(node->net.next_peer_id, 1u);
}

// The address space this process has mapped, in bytes.
std::size_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// Adds a peer with room left for small allocations but none for another thread's stack;
// exits with 0 when the program went on and the connection was closed without a word.
[[noreturn]] void add_peer_without_room_for_threads(Node& node) {
  auto [near, remote] = test::loopback_pair();
  const rlimit room{mapped_bytes() + (4u << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &room) != 0) std::_Exit(2);
  add_peer(node, std::move(near), *SocketAddress::parse("127.0.0.1:40001"), true);
  const bool gone = snapshot_peers(node.net).empty() && test::refused_silently(remote);
  std::_Exit(gone ? 0 : 1);
}

TEST_F(Session, AThreadTheSystemWillNotStartRefusesTheConnectionAlone) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // A sanitizer's own allocator and shadow memory map large regions on demand, so under
  // a limit on the address space it may die of that limit first: the optimised build
  // alone can show this.
  GTEST_SKIP() << "the address-space limit this test sets is not reliable under a sanitizer";
#endif
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(add_peer_without_room_for_threads(*node), ::testing::ExitedWithCode(0), "");
}

TEST_F(Session, PayloadLimitBeforeTheHandshake) {
  auto [peer, remote] = connect();
  // 1,024 bytes is the largest payload accepted before the handshake. It is awaited before the
  // next frame so that the close below can only come from the 1,025 bytes.
  ASSERT_TRUE(remote.send_frame("junk", Bytes(1024, 1)));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("junk") == 1; }));
  ASSERT_TRUE(remote.send_frame("version", Bytes(1025, 1)));
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(StandIn::get().count("version"), 0u);
}

TEST_F(Session, PayloadLimitOnceReady) {
  auto [peer, remote] = connect();
  remote.handshake();
  ASSERT_TRUE(eventually([&] { return peer->is_ready(); }));
  // The verack raised the limit from the very next frame.
  ASSERT_TRUE(remote.send_frame("inv", Bytes(1025, 0)));
  // Exactly the limit, so it must arrive. Frames are handled in order, which means the inv has
  // been counted once the block has.
  ASSERT_TRUE(remote.send_frame("block", Bytes(MAX_PAYLOAD, 0)));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("block") == 1; }));
  EXPECT_EQ(StandIn::get().count("inv"), 1u);
  // One byte above: the connection ends on the header alone.
  Bytes header = *frame_message(remote.start, "block", {});
  // Offsets in the header: message start at 0, command at 4, length at 16, checksum at 20. Only
  // the length is changed and no payload follows, so a node that waited for the payload would not
  // close.
  store_le32(header.data() + 16, MAX_PAYLOAD + 1);
  ASSERT_TRUE(remote.send(header));
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
}

TEST_F(Session, FrameSentOneByteAtATime) {
  auto [peer, remote] = connect();
  remote.handshake();
  const Frame frame = frame_message(remote.start, "slow", Bytes(40, 9));
  // 64 sends, 24 of header and 40 of payload, each apart from the next, so the reader has to keep
  // its place in both parts across short reads.
  for (std::uint8_t b : *frame) {
    ASSERT_TRUE(remote.send(ByteView(&b, 1)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return StandIn::get().count("slow") == 1; }));
  EXPECT_TRUE(listed(peer->id));
}

TEST_F(Session, FrameFaultsEndQuietly) {
  const struct {
    const char* name;
    std::function<Bytes(const MessageStart&)> frame;
  } cases[] = {
      {"bad checksum",
       [](const MessageStart& s) {
         Bytes f = *frame_message(s, "ping", Bytes(8, 1));
         // The first checksum byte; length and payload stay right, so nothing else is wrong with
         // the frame.
         f[20] ^= 0xff;
         return f;
       }},
      {"another network", [](const MessageStart&) { return *frame_message(Params::main().message_start, "ping", Bytes(8, 1)); }},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto [peer, remote] = connect("203.0.113.7:9483");
    remote.handshake();
    ASSERT_TRUE(remote.send(c.frame(remote.start))) << c.name;
    EXPECT_TRUE(remote.closed_by_node()) << c.name;
    EXPECT_TRUE(eventually([&] { return !listed(peer->id); })) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(StandIn::get().count("ping"), 0u);
    std::lock_guard lock(node->net.bans_mutex);
    EXPECT_TRUE(node->net.bans.empty()) << c.name;
  }
}

TEST_F(Session, PenaltiesAddUpToABan) {
  testing::internal::CaptureStderr();
  auto [peer, remote] = connect("203.0.113.9:9483");
  remote.handshake();
  // Four "repeated version" penalties: 80, still connected.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(remote.send_frame("version", {}));
  ASSERT_TRUE(remote.send_frame("mark", {}));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("mark") == 1; }));
  EXPECT_TRUE(listed(peer->id));
  {
    std::lock_guard lock(peer->mutex);
    EXPECT_EQ(peer->state.ban_score, 80u);
  }
  // Taken before the ban, so that the two checks at the end bracket the deadline without knowing
  // the exact second.
  const std::uint64_t before = unix_now();
  // The handshake's version was the first, so each one since is a repeat worth 20; this fifth
  // repeat brings the score to 100.
  ASSERT_TRUE(remote.send_frame("version", {}));
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "disconnecting 203.0.113.9:9483: repeated version\n");
  std::lock_guard lock(node->net.bans_mutex);
  ASSERT_EQ(node->net.bans.size(), 1u);
  const std::uint64_t deadline = node->net.bans.at(*IpAddress::parse("203.0.113.9"));
  EXPECT_GE(deadline, before + BAN_SECONDS);
  EXPECT_LE(deadline, unix_now() + BAN_SECONDS);
}

TEST_F(Session, NinetyNineKeepsTheConnectionAndAnyNextPenaltyEndsIt) {
  testing::internal::CaptureStderr();
  auto [peer, remote] = connect("[2001:db8::5]:9483");
  // The payload's single byte is the penalty. 99 is just short of the 100 that ends a connection,
  // and no handshake is needed for penalties to count.
  ASSERT_TRUE(remote.send_frame("penalty", {99}));
  ASSERT_TRUE(remote.send_frame("mark", {}));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("mark") == 1; }));
  EXPECT_TRUE(listed(peer->id));
  ASSERT_TRUE(remote.send_frame("penalty", {1}));
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "disconnecting [2001:db8::5]:9483: test penalty\n");
  std::lock_guard lock(node->net.bans_mutex);
  EXPECT_TRUE(node->net.bans.contains(*IpAddress::parse("2001:db8::5")));
}

TEST_F(Session, LoopbackIsNeverBanned) {
  for (const char* address : {"127.0.0.5:9483", "[::1]:9483"}) {
    testing::internal::CaptureStderr();
    auto [peer, remote] = connect(address);
    ASSERT_TRUE(remote.send_frame("penalty", {100}));
    EXPECT_TRUE(remote.closed_by_node());
    EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "disconnecting " + std::string(address) + ": test penalty\n");
    std::lock_guard lock(node->net.bans_mutex);
    EXPECT_TRUE(node->net.bans.empty()) << address;
  }
}

TEST_F(Session, DisconnectOutcomeEndsQuietly) {
  testing::internal::CaptureStderr();
  auto [peer, remote] = connect("203.0.113.10:9483");
  // The handler ends the connection without a penalty, so unlike a ban it prints nothing.
  ASSERT_TRUE(remote.send_frame("bye", {}));
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Session, PeerGuardLeavesNoEntry) {
  StandIn::get().hold = true;
  auto [peer, remote] = connect();
  const std::uint64_t other = peer->id + 100;
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    // Two downloads of this peer and one under an id it does not have: the clean-up must remove
    // the first two and leave the third.
    node->net.in_flight[Hash32{{1}}] = {peer->id, std::chrono::steady_clock::now()};
    node->net.in_flight[Hash32{{2}}] = {peer->id, std::chrono::steady_clock::now()};
    node->net.in_flight[Hash32{{3}}] = {other, std::chrono::steady_clock::now()};
  }
  ASSERT_TRUE(remote.send_frame("hold", {}));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("hold") == 1; }));
  // Shut down while its reader is inside a handler: still listed until the reader ends.
  shutdown_socket(*peer);
  EXPECT_FALSE(peer->alive);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(listed(peer->id));
  StandIn::get().release_hold();
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    ASSERT_EQ(node->net.in_flight.size(), 1u);
    EXPECT_EQ(node->net.in_flight.begin()->second.peer_id, other);
  }
  // Both threads let go of the record.
  std::weak_ptr<Peer> weak = peer;
  peer.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(Session, StopFlagEndsTheReaderAfterTheMessageInHand) {
  StandIn::get().hold = true;
  auto [peer, remote] = connect();
  ASSERT_TRUE(remote.send_frame("hold", {}));
  ASSERT_TRUE(remote.send_frame("after", {}));
  ASSERT_TRUE(eventually([&] { return StandIn::get().count("hold") == 1; }));
  // Set before the handler is released, or the reader could already take "after", which was sent
  // before the stop.
  node->stop = true;
  StandIn::get().release_hold();
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(StandIn::get().count("after"), 0u);
}

// --- Send path -----------------------------------------------------------------------

PeerHandle bare_peer(std::size_t capacity = WRITE_QUEUE_FRAMES) {
  // Nothing drains the outbox and nothing reads a socket, so the byte counts and queue sizes in
  // these tests change only through the calls made here.
  return std::make_shared<Peer>(7, *SocketAddress::parse("10.0.0.1:9483"), false, Socket(),
                                std::make_shared<FrameChannel>(capacity));
}

TEST(SendPath, ByteLimitIsInclusive) {
  const Frame frame = frame_message(Params::regtest().message_start, "verack", {});
  ASSERT_EQ(frame->size(), 24u);
  auto fits = bare_peer();
  // 9,999,976 + 24 is exactly 10,000,000 and is accepted; one byte more in the queue gives
  // 10,000,001 below, where the peer is cut off and the frame is not queued.
  fits->queued_bytes = 9'999'976;
  queue_frame(*fits, frame);
  EXPECT_TRUE(fits->alive);
  EXPECT_EQ(fits->queued_bytes, 10'000'000u);
  EXPECT_EQ(fits->outbox->size(), 1u);

  auto over = bare_peer();
  over->queued_bytes = 9'999'977;
  queue_frame(*over, frame);
  EXPECT_FALSE(over->alive);
  EXPECT_EQ(over->outbox->size(), 0u);
}

TEST(SendPath, FullOrClosedChannelCutsThePeerOff) {
  const Frame frame = frame_message(Params::regtest().message_start, "inv", Bytes(34, 0));
  auto full = bare_peer(3);
  for (int i = 0; i < 3; ++i) queue_frame(*full, frame);
  EXPECT_TRUE(full->alive);
  queue_frame(*full, frame);
  EXPECT_FALSE(full->alive);
  // The dropped frame still counts; the peer is going anyway.
  EXPECT_EQ(full->queued_bytes, 4 * frame->size());

  auto closed = bare_peer();
  closed->outbox->close();
  queue_frame(*closed, frame);
  EXPECT_FALSE(closed->alive);
}

TEST(SendPath, ShuttingDownWakesTheWriterAtOnce) {
  const Frame frame = frame_message(Params::regtest().message_start, "inv", Bytes(34, 0));
  auto peer = bare_peer();
  queue_frame(*peer, frame);
  shutdown_socket(*peer);
  // A writer waiting on the channel finds it closed and ends now, not after its wait.
  EXPECT_EQ(peer->outbox->receive_for(WRITER_WAIT), std::nullopt);
  EXPECT_EQ(peer->outbox->try_send(frame), SendResult::Closed);
}

// A payload that stops coming in ends the read; one that comes whole is read.
TEST(ConnectionReader, APayloadThatStallsEndsTheRead) {
  const Params params = Params::regtest();
  const Bytes frame = *frame_message(params.message_start, "ping", Bytes(1000, 7));
  for (std::size_t sent : {frame.size(), frame.size() - 500}) {
    auto [near, remote] = test::loopback_pair();
    ASSERT_TRUE(remote.send(ByteView(frame).first(sent)));
    bool in_payload = false;
    const auto got = read_message(connection_reader(near, 20ms, in_payload), params.message_start,
                                  MAX_PAYLOAD, [&](std::size_t) { return in_payload = true; });
    EXPECT_EQ(got.has_value(), sent == frame.size()) << sent;
  }
}

TEST_F(Session, SendWaitHoldsWhileTheBacklogIsHigh) {
  auto peer = bare_peer();
  peer->queued_bytes = SEND_BACKLOG_LIMIT;
  EXPECT_TRUE(wait_send_queue(*node, *peer).is_ok());
  peer->queued_bytes = SEND_BACKLOG_LIMIT + 1;
  std::atomic<bool> done{false};
  Outcome result = Outcome::ok();
  std::thread waiter([&] {
    result = wait_send_queue(*node, *peer);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  // The backlog stays one byte above the limit, so this is what ends the wait, and it turns the
  // result into a disconnect. The result is read after the join, when the waiter no longer writes
  // it.
  peer->alive = false;
  waiter.join();
  EXPECT_EQ(result, Outcome::disconnect());
}

// A peer that never reads: its own replies stop at the backlog, the reader waits, and
// frames queued from elsewhere cut it off before its queue passes 10,000,000 bytes.
TEST_F(Session, PeerThatNeverReadsIsCutOff) {
  auto [near, remote] = test::loopback_pair();
  // Small kernel buffers on both ends, so that little hides outside the queue.
  int small = 4096;
  ::setsockopt(remote.socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(near.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  add_peer(*node, std::move(near), *SocketAddress::parse("203.0.113.20:9483"), true);
  auto peer = snapshot_peers(node->net).at(0);
  remote.handshake();
  ASSERT_TRUE(eventually([&] { return peer->is_ready(); }));

  // 100 KB echoes until the socket buffers are full and the handler has to wait: the
  // backlog passes 1,000,000 bytes. The sender gives up once the node stops reading.
  std::thread sender([&remote] {
    for (int i = 0; i < 400; ++i)
      if (!remote.send_frame("echo", Bytes(100'000, 1))) return;
  });
  // Once the kernel's buffers are full the reader is held: no further echo is handled.
  std::size_t echoes = 0;
  // Held means that the count stood still for 200 ms while the backlog was above the limit; the
  // count alone could also stand still on a slow machine.
  ASSERT_TRUE(eventually([&] {
    const std::size_t before = StandIn::get().count("echo");
    std::this_thread::sleep_for(200ms);
    echoes = StandIn::get().count("echo");
    return echoes == before && peer->queued_bytes > SEND_BACKLOG_LIMIT;
  }));
  EXPECT_LT(echoes, 400u);
  // The wait lets a reply through at a backlog of 1,000,000 at most, and one reply is 100,000
  // bytes plus the 24-byte header, so the queue can overshoot by no more than that.
  EXPECT_LE(peer->queued_bytes, SEND_BACKLOG_LIMIT + 100'024);

  // Announcements from other threads never wait: one shared 1 MB frame after another.
  const Frame big = frame_message(remote.start, "block", Bytes(1'000'000, 2));
  std::uint64_t highest = 0;
  // If the writer frees nothing, eight of these 1,000,024-byte frames fit on top of the backlog
  // and the ninth passes the limit; 20 leaves room for some being written.
  for (int i = 0; i < 20 && peer->alive; ++i) {
    queue_frame(*peer, big);
    if (peer->alive) highest = std::max(highest, peer->queued_bytes.load());
  }
  EXPECT_FALSE(peer->alive);
  EXPECT_LE(highest, MAX_QUEUED_BYTES);
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  // The writer dropped what was queued.
  EXPECT_TRUE(eventually([&] { return peer->outbox->size() == 0; }));
  // The frame is shared, not copied, so the count shows that the queue and the writer have let go
  // of it.
  EXPECT_EQ(big.use_count(), 1);
  // Ends a send that is still blocked, so that the join returns.
  shutdown_both(remote.socket);
  sender.join();
}

}  // namespace
}  // namespace klov
