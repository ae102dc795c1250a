// A running regtest node whose peers are driven over loopback connections through
// add_peer, with a stand-in message handler in place of the protocol's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "net/frame.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "net/session.h"
#include "platform/socket.h"
#include "service/node.h"
#include "stop_node.h"
#include "test_util.h"

namespace klov::test {

using namespace std::chrono_literals;

// No ping is due for a long time: a pong has just come, as far as the clock knows. A
// running node's maintenance pings a ready peer 2 s after it connected, and a test that
// reads everything the node sent would find that ping on a slow run.
inline void hold_pings(Peer& peer) {
  std::lock_guard lock(peer.mutex);
  peer.state.ping_nonce = 0;
  peer.state.ping_at = std::chrono::steady_clock::now() + 24h;
}

// What the stand-in handler saw and how it behaves. One per test process.
struct StandIn {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::size_t>> seen;  // command, payload size
  bool hold = false;  // "hold" waits while this is set

  static StandIn& get() {
    static StandIn s;
    return s;
  }
  void reset() {
    std::lock_guard lock(mutex);
    seen.clear();
    hold = false;
  }
  std::size_t count(const std::string& command) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [c, size] : seen) n += c == command;
    return n;
  }
  void release_hold() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }
};

// "version" and "verack" make the peer ready as the real handshake would (a second
// "version" is "repeated version", 20); "penalty" returns a penalty whose score is the
// payload's first byte; "bye" disconnects; "echo" sends the payload back after the
// back-pressure wait; "hold" blocks until released. Everything is recorded.
inline Outcome stand_in_handler(Node& node, const PeerHandle& peer, std::string_view command,
                                ByteView payload) {
  StandIn& s = StandIn::get();
  {
    std::lock_guard lock(s.mutex);
    s.seen.emplace_back(std::string(command), payload.size());
  }
  s.changed.notify_all();
  if (command == "version") {
    std::lock_guard lock(peer->mutex);
    if (peer->state.version_received) return Penalty{"repeated version", 20};
    peer->state.version_received = true;
    if (auto v = decode_version(payload)) {
      peer->state.height = v->start_height;
      peer->state.agent = printable_ascii(
          std::string_view(reinterpret_cast<const char*>(v->user_agent.data()), v->user_agent.size()));
    }
    return Outcome::ok();
  }
  if (command == "verack") {
    std::lock_guard lock(peer->mutex);
    peer->state.handshake_done = true;
    return Outcome::ok();
  }
  if (command == "penalty") return Penalty{"test penalty", payload.empty() ? 0u : payload[0]};
  if (command == "bye") return Outcome::disconnect();
  if (command == "echo") {
    if (Outcome waited = wait_send_queue(node, *peer); !waited.is_ok()) return waited;
    send_message(*peer, node, "echo", payload);
    return Outcome::ok();
  }
  if (command == "hold") {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.hold; });
  }
  return Outcome::ok();
}

// The far end of one connection to the node.
struct Remote {
  Socket socket;
  MessageStart start = Params::regtest().message_start;

  bool send(ByteView bytes) const { return send_whole(socket, bytes); }
  bool send_frame(std::string_view command, const Bytes& payload) const {
    return send(*frame_message(start, command, payload));
  }
  std::expected<Message, FrameFault> read() const {
    return read_message(
        [this](std::span<std::uint8_t> out) -> std::size_t {
          const IoResult r = receive_wait(socket, out);
          return r.status == IoStatus::Done ? r.bytes : 0;
        },
        start, MAX_PAYLOAD);
  }
  // Reads frames until the node ends the connection; false when it stays open (10 s).
  bool closed_by_node() const {
    for (;;) {
      auto m = read();
      if (!m) return m.error() == FrameFault::Closed;
    }
  }
  void handshake() const {
    VersionMessage v;
    v.genesis = Params::regtest().genesis_hash;
    v.user_agent = Bytes{'/', 't', 'e', 's', 't', '/'};
    ASSERT_TRUE(send_frame("version", encode_version(v)));
    ASSERT_TRUE(send_frame("verack", {}));
  }
};

// A connected loopback pair: the node's end, and the remote end with a 10 s read limit.
inline std::pair<Socket, Remote> loopback_pair() {
  auto listener = listen_tcp4("127.0.0.1", 0, 4);
  if (!listener) throw std::runtime_error(listener.error());
  auto port = local_port(*listener);
  auto far = connect_tcp4("127.0.0.1", *port, 2000);
  if (!far) throw std::runtime_error(far.error());
  std::optional<Socket> near;
  while (!near) {
    wait_readable(*listener, 1000);
    auto accepted = accept_connection(*listener);
    if (!accepted) throw std::runtime_error(accepted.error());
    near = std::move(*accepted);
  }
  set_receive_timeout(*far, 10'000);
  set_send_timeout(*far, 10'000);
  set_no_delay(*far);
  return {std::move(*near), Remote{std::move(*far)}};
}

class NetNode : public ::testing::Test {
 protected:
  void SetUp() override {
    StandIn::get().reset();
    std::vector<std::string> args = options();
    args.push_back("-datadir=" + dir.path().string());
    auto config = Config::from_args(args);
    auto started = Node::start(std::move(*config));
    ASSERT_TRUE(started) << started.error();
    node = *started;
    node->net.handler = stand_in_handler;
  }
  void TearDown() override {
    StandIn::get().release_hold();
    // Every reader and writer lets go of its handles: nothing is left behind.
    if (node) stop_node(node);
  }

  // A peer from the given address over a fresh loopback connection; the remote end has
  // already read the node's "version".
  std::pair<PeerHandle, Remote> connect(const std::string& address = "127.0.0.1:40000",
                                        bool inbound = true) {
    auto [near, remote] = loopback_pair();
    const std::uint64_t id = node->net.next_peer_id.load();
    add_peer(*node, std::move(near), *SocketAddress::parse(address), inbound);
    PeerHandle peer;
    {
      std::lock_guard lock(node->net.peers_mutex);
      if (auto it = node->net.peers.find(id); it != node->net.peers.end()) peer = it->second;
    }
    auto version = remote.read();
    EXPECT_TRUE(version && version->command == "version");
    return {peer, std::move(remote)};
  }

  // The node's options besides its data folder.
  virtual std::vector<std::string> options() const { return {"-regtest", "-nolisten"}; }

  bool listed(std::uint64_t id) const {
    std::lock_guard lock(node->net.peers_mutex);
    return node->net.peers.contains(id);
  }

  TempDir dir;
  NodeHandle node;
};

}  // namespace klov::test
