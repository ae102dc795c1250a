// Helpers for the protocol tests: regtest blocks with real proof of work built ahead of
// any node, whole nodes that speak the real protocol joined by loopback connections, and
// a hand-made peer's view of what the node sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/signed_fixture.h"
#include "connection_fixture.h"
#include "net/block_download.h"
#include "net/message_handler.h"
#include "net/payloads.h"
#include "net_fixture.h"
#include "pow/difficulty.h"
#include "pow/pow.h"

namespace klov::test {

using namespace std::chrono_literals;

// Sets the nonce to the first one from `start` whose regtest work meets (or, with
// valid = false, misses) the header's bits.
inline void solve(BlockHeader& header, bool valid = true, std::uint64_t start = 0) {
  thread_local PowContext ctx = PowContext::create(Params::regtest());
  const U256 target = *target_from_bits(header.bits);
  for (header.nonce = start;; ++header.nonce)
    if ((U256::from_le_bytes(pow_hash(ctx, header).view()) <= target) == valid) return;
}

// `count` regtest blocks on `parent`, one second apart, each a lone coinbase paying the
// subsidy; `tag` tells branches on one parent apart. With bad_work_at, the block at that
// offset misses its target.
inline std::vector<Block> mine_branch(IndexEntry parent, std::size_t count, std::string_view tag = "a",
                                      std::optional<std::size_t> bad_work_at = {}) {
  const Params params = Params::regtest();
  KeyHash payee;
  payee.bytes.fill(0x40);
  std::vector<Block> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t height = parent.height + 1;
    Block b = block_on(params, parent, {coinbase_paying(height, {pay_to(payee, params.block_subsidy(height))}, tag)}, 1);
    solve(b.header, bad_work_at != i);
    parent = entry_after(parent, b);
    out.push_back(std::move(b));
  }
  return out;
}

inline std::vector<BlockHeader> headers_of(const std::vector<Block>& blocks) {
  std::vector<BlockHeader> out;
  for (const Block& b : blocks) out.push_back(b.header);
  return out;
}

inline IndexEntry tip_entry_of(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_entry();
}
inline Hash32 tip_of(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_id();
}
inline std::uint32_t height_of(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_height();
}
inline bool knows_header(Node& node, const Hash32& id) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.entry(id) != nullptr;
}
inline std::size_t pool_size(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.mempool.size();
}
inline std::size_t in_flight_size(Node& node) {
  std::lock_guard lock(node.net.in_flight_mutex);
  return node.net.in_flight.size();
}

inline Config regtest_config(const std::filesystem::path& dir) {
  return std::move(*Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.string()}));
}

// A regtest node on a fresh folder speaking the real protocol; stopped, with every thread
// gone, when it goes.
class TestNode {
 public:
  TestNode() {
    auto started = Node::start(regtest_config(dir_.path()));
    if (!started) throw std::runtime_error(started.error());
    node_ = *started;
    node_->net.handler = handle_message;
  }
  ~TestNode() { stop_node(node_); }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  Node& operator*() const { return *node_; }
  Node* operator->() const { return node_.get(); }

 private:
  TempDir dir_;
  NodeHandle node_;
};

// The peer record a node holds under `id`, if any.
inline PeerHandle peer_by_id(Node& node, std::uint64_t id) {
  std::lock_guard lock(node.net.peers_mutex);
  const auto it = node.net.peers.find(id);
  return it == node.net.peers.end() ? nullptr : it->second;
}

// One connection between two nodes: `from` dialled `to`.
struct Link {
  PeerHandle at_from;  // `to` as `from` sees it (outbound)
  PeerHandle at_to;    // `from` as `to` sees it (inbound)
};

inline Link join(Node& from, Node& to) {
  static std::atomic<std::uint16_t> next_port{20'000};
  auto [near, far] = loopback_pair();
  const std::uint16_t port = next_port++;
  const std::uint64_t from_id = from.net.next_peer_id.load();
  add_peer(from, std::move(near), SocketAddress{IpAddress::v4({127, 0, 0, 2}), port}, false);
  const std::uint64_t to_id = to.net.next_peer_id.load();
  add_peer(to, std::move(far.socket), SocketAddress{IpAddress::v4({127, 0, 0, 3}), port}, true);
  return {peer_by_id(from, from_id), peer_by_id(to, to_id)};
}

inline bool both_ready(const Link& link) { return link.at_from->is_ready() && link.at_to->is_ready(); }

// Joins the two nodes, mines `blocks` on `from` and waits until `to` holds them too.
inline Link mined_together(Node& from, Node& to, std::uint64_t blocks) {
  const Link link = join(from, to);
  EXPECT_TRUE(eventually_within(10s, [&] { return both_ready(link); }));
  EXPECT_TRUE(generate_blocks(from, blocks));
  EXPECT_TRUE(eventually_within(20s, [&] { return tip_of(to) == tip_of(from); }));
  return link;
}

inline std::string address_of(Node& node, std::uint32_t index) {
  std::lock_guard lock(node.wallet_mutex);
  return node.wallet.address_of_index(index);
}

// A payment of the node's wallet, prepared once the wallet-sync thread has caught up
// with the mined blocks.
inline PreparedPayment prepared_payment(Node& from, const std::string& to, Amount amount) {
  std::expected<PreparedPayment, std::string> prepared = std::unexpected("not tried");
  EXPECT_TRUE(eventually_within(10s, [&] {
    prepared = from.prepare_payment(to, amount, "", std::nullopt);
    return prepared.has_value();
  })) << prepared.error();
  return std::move(*prepared);
}

// Runs scheduling passes at the given interval, as the maintenance loop does every
// 250 ms.
class SchedulerTicker {
 public:
  SchedulerTicker(Node& node, std::chrono::microseconds interval)
      : thread_([this, &node, interval] {
          while (!done_) {
            schedule_block_downloads(node);
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~SchedulerTicker() {
    done_ = true;
    thread_.join();
  }
  SchedulerTicker(const SchedulerTicker&) = delete;
  SchedulerTicker& operator=(const SchedulerTicker&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The frames a hand-made peer read, by command.
struct Frames {
  std::vector<Message> messages;

  std::vector<const Message*> of(std::string_view command) const {
    std::vector<const Message*> out;
    for (const Message& m : messages)
      if (m.command == command) out.push_back(&m);
    return out;
  }
  std::size_t count(std::string_view command) const { return of(command).size(); }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.command);
    return out;
  }
};

// Sends a "ping" and reads until its "pong": everything the node sent before it, which
// holds every answer to what this peer sent earlier (one message of a peer is handled at
// a time and its answers leave in order).
inline Frames until_pong(const Remote& remote) {
  static std::atomic<std::uint64_t> next_nonce{0x5000};
  const std::uint64_t nonce = next_nonce++;
  Frames frames;
  EXPECT_TRUE(remote.send_frame("ping", encode_nonce(nonce)));
  for (;;) {
    auto m = remote.read();
    if (!m) {
      ADD_FAILURE() << "the connection ended before the pong";
      return frames;
    }
    if (m->command == "pong" && decode_nonce(m->payload) == nonce) return frames;
    frames.messages.push_back(std::move(*m));
  }
}

// Reads until a frame of the command arrives; none when the connection ends first.
inline std::optional<Message> read_until(const Remote& remote, std::string_view command) {
  for (;;) {
    auto m = remote.read();
    if (!m) return std::nullopt;
    if (m->command == command) return std::move(*m);
  }
}

inline VersionMessage version_with(std::uint32_t start_height, std::uint64_t nonce = 7) {
  VersionMessage v;
  v.genesis = Params::regtest().genesis_hash;
  v.nonce = nonce;
  v.start_height = start_height;
  v.user_agent = Bytes{'/', 't', 'e', 's', 't', '/'};
  return v;
}

inline std::vector<Hash32> hashes_of(const std::vector<InvItem>& items) {
  std::vector<Hash32> out;
  for (const InvItem& i : items) out.push_back(i.hash);
  return out;
}
inline std::vector<Hash32> ids_of(const std::vector<Block>& blocks) {
  std::vector<Hash32> out;
  for (const Block& b : blocks) out.push_back(b.header.hash());
  return out;
}

// The node with the real message handler, and hand-made peers made ready in one call.
class Protocol : public NetNode {
 protected:
  void SetUp() override {
    NetNode::SetUp();
    node->net.handler = handle_message;
  }

  // A ready peer: its "version" (with the start height) and "verack" sent, and the
  // node's answers up to its "getheaders" and "mempool" (and "getaddr" to an outbound
  // peer) read. The node's own pings are held, so that what the peer reads is answers.
  std::pair<PeerHandle, Remote> ready(const std::string& address = "203.0.113.7:1000", bool inbound = true,
                                      std::uint32_t start_height = 0) {
    auto [peer, remote] = connect(address, inbound);
    hold_pings(*peer);
    EXPECT_TRUE(remote.send_frame("version", encode_version(version_with(start_height))));
    EXPECT_TRUE(read_until(remote, "verack"));
    EXPECT_TRUE(remote.send_frame("verack", {}));
    EXPECT_TRUE(read_until(remote, "mempool"));
    if (!inbound) {
      EXPECT_TRUE(read_until(remote, "getaddr"));
    }
    return {peer, std::move(remote)};
  }

  std::uint32_t ban_score(const PeerHandle& peer) const {
    std::lock_guard lock(peer->mutex);
    return peer->state.ban_score;
  }
  std::uint32_t height(const PeerHandle& peer) const {
    std::lock_guard lock(peer->mutex);
    return peer->state.height;
  }
};

// The same on a node without threads of its own: no maintenance pass, every 250 ms, pings,
// schedules block downloads or expires requests between a test's steps, so what a peer
// reads is what its own messages brought.
class QuietProtocol : public Protocol {
 protected:
  void SetUp() override {
    StandIn::get().reset();
    node = make_quiet_node(dir.path(), Params::regtest());
    node->net.handler = handle_message;
  }
};

}  // namespace klov::test
