// One peer's messages into the message handler of a real regtest node: the handshake,
// every command, the penalties added up and the peer's end as its reader would apply
// them. The input is a flag byte and a list of messages (see peer_script.h). Whatever
// the peer sends: a command out of turn ends the connection quietly, a penalty scores 20
// ("repeated version") or 100, every frame the node queues reads back as a frame of one
// of the fourteen commands whose payload decodes, a ping is answered with its nonce, no
// storage problem is ever reported, and once the peer has ended it holds no block
// request and is no longer listed.
//
// State kept across inputs: one node for the whole run (its wallet, its nonce, the
// counter of peer ids). Its chain, fuzz::regtest_blocks up to a spendable coinbase, is
// copied anew after any input that changed the chain or the pool, and its network tables
// are emptied before every input, so every input meets the same node and a finding
// reproduces from its input alone:
//   build/sanitize/fuzz/fuzz_peer_messages <crash file>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/message_handler.h"
#include "net/payloads.h"
#include "net/session.h"
#include "platform/parallel.h"
#include "service/node.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "peer_script.h"
#include "regtest_chain.h"

using namespace klov;
using fuzz::check;

namespace {

using namespace std::chrono_literals;

// Time checks and address times see one fixed day, whatever the day of the run.
std::uint64_t fixed_clock() {
  static const std::uint64_t day = Params::regtest().genesis.header.time + 30 * 86'400;
  return day;
}

class FuzzNode {
 public:
  FuzzNode() : root_(fuzz::run_folder()) { init_parallel_pool(); }
  ~FuzzNode() {
    if (node_) node_->shutdown();
  }

  // The node as a fresh one would be: a new chain when the last input changed it, and
  // empty network tables.
  Node& fresh() {
    if (!node_)
      build();
    else if (changed())
      renew_chain();
    NetState& net = node_->net;
    empty(net.added_mutex, net.added_nodes);
    empty(net.in_flight_mutex, net.in_flight);
    empty(net.tx_requests_mutex, net.tx_requests);
    empty(net.rejected_txs_mutex, net.rejected_txs);
    empty(net.addresses_mutex, net.addresses);
    empty(net.bans_mutex, net.bans);
    net.want_mempool = false;
    return *node_;
  }

 private:
  bool changed() const {
    std::lock_guard lock(node_->chain_mutex);
    const Chain& c = node_->chain;
    return c.index.size() != fuzz::kNodeChainLength + 1 ||
           c.tip_height() != fuzz::kNodeChainLength || c.mempool.size() != 0 ||
           !c.seen_wtxids.empty();
  }
  // The node's chain, made once: fuzz::regtest_blocks, stored and activated.
  void make_template() {
    std::filesystem::create_directories(template_);
    auto chain = Chain::open(Params::regtest(), template_ / "chain.db");
    check(chain.has_value());
    chain->wall_clock = fixed_clock;
    const std::vector<Block> blocks = fuzz::regtest_blocks(fuzz::kNodeChainLength);
    std::vector<BlockHeader> headers;
    for (const Block& b : blocks) headers.push_back(b.header);
    check(chain->accept_headers(headers).has_value());
    for (const Block& b : blocks) check(chain->accept_block(b).has_value());
    check(chain->tip_height() == fuzz::kNodeChainLength);
  }
  // A copy of the template's chain in a folder of its own.
  Chain new_chain() {
    const std::filesystem::path folder = root_ / ("chain" + std::to_string(++chains_));
    std::filesystem::copy(template_, folder);
    auto chain = Chain::open(Params::regtest(), folder / "chain.db");
    check(chain.has_value());
    chain->wall_clock = fixed_clock;
    return std::move(*chain);
  }
  void renew_chain() {
    {
      Chain old = new_chain();
      std::lock_guard lock(node_->chain_mutex);
      std::swap(node_->chain, old);
    }  // the old chain is closed here, before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(root_ / ("chain" + std::to_string(chains_ - 1)), ec);
  }
  template <class Table>
  static void empty(std::mutex& mutex, Table& table) {
    std::lock_guard lock(mutex);
    table.clear();
  }
  void build() {
    make_template();
    const Params params = Params::regtest();
    auto wallet = Wallet::load(root_ / "wallet.dat", params);
    check(wallet.has_value());
    node_ = std::make_shared<Node>(params, root_, std::vector<std::string>{}, false, new_chain(),
                                   std::move(*wallet));
  }

  std::filesystem::path root_;
  std::filesystem::path template_ = root_ / "template";
  NodeHandle node_;
  int chains_ = 0;
};

// Stands in for the peer's writer: takes every frame off the peer's channel and lowers
// the queued byte count as sending would, so that the handler's back-pressure waits end.
class FrameSink {
 public:
  explicit FrameSink(const PeerHandle& peer) : peer_(peer), thread_([this] { run(); }) {}
  ~FrameSink() { stop(); }

  // The frames taken since the last call, once everything the handler queued is taken
  // (or the peer was cut off, dropping frames).
  std::vector<Frame> take() {
    while (peer_->queued_bytes.load() != 0 && peer_->alive.load()) std::this_thread::yield();
    if (!peer_->alive.load()) stop();
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  void run() {
    while (!stopping_.load()) {
      auto frame = peer_->outbox->receive_for(5ms);
      if (!frame) continue;
      const std::size_t size = (*frame)->size();
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(*frame));
      }
      peer_->queued_bytes -= size;
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    while (auto frame = peer_->outbox->receive_for(0ms)) frames_.push_back(std::move(*frame));
    peer_->outbox->close();
  }

  PeerHandle peer_;
  std::mutex mutex_;
  std::vector<Frame> frames_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The frame read back as the far end would read it; its payload decodes as its
// command's. Gives the message.
Message read_back(const Node& node, const Frame& frame) {
  std::size_t at = 0;
  auto message = read_message(
      [&](std::span<std::uint8_t> out) -> std::size_t {
        const std::size_t n = std::min(out.size(), frame->size() - at);
        std::copy_n(frame->begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
      },
      node.params.message_start, MAX_PAYLOAD);
  check(message.has_value() && at == frame->size());
  const std::string& c = message->command;
  const ByteView p = message->payload;
  // Every list the node sends names things of one kind.
  auto one_kind = [&](std::uint8_t kind, std::uint8_t or_kind) {
    auto items = decode_inv(p);
    check(items.has_value() && !items->empty());
    const std::uint8_t first = items->front().kind;
    check(first == kind || first == or_kind);
    for (const InvItem& item : *items) check(item.kind == first);
  };
  if (c == "version")
    check(decode_version(p).has_value());
  else if (c == "verack" || c == "getaddr" || c == "mempool")
    check(p.empty());
  else if (c == "ping" || c == "pong")
    check(p.size() == 8);
  else if (c == "addr")
    check(decode_addr(p).has_value());
  else if (c == "inv")
    one_kind(1, 1);
  else if (c == "notfound")
    one_kind(2, 2);
  else if (c == "getdata")
    one_kind(1, 2);
  else if (c == "tx")
    check(decode_tx_message(p).has_value());
  else if (c == "block")
    check(decode_block_message(p).has_value());
  else if (c == "headers") {
    // A run of headers, each on the one before.
    auto headers = decode_headers(p);
    check(headers.has_value() && !headers->empty());
    for (std::size_t i = 1; i < headers->size(); ++i)
      check((*headers)[i].previous == (*headers)[i - 1].hash());
  } else if (c == "getheaders")
    check(decode_getheaders(p).has_value());
  else
    check(false);
  return std::move(*message);
}

SocketAddress peer_address(std::uint8_t flags) {
  return *SocketAddress::parse((flags & fuzz::kRoutable) != 0 ? "203.0.113.7:29483"
                                                              : "127.0.0.1:29483");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzNode fuzz_node;
  if (size < 1) return 0;
  Node& node = fuzz_node.fresh();
  const std::uint8_t flags = data[0];
  const bool inbound = (flags & fuzz::kInbound) != 0;

  auto peer = std::make_shared<Peer>(node.net.next_peer_id++, peer_address(flags), inbound,
                                     Socket(), std::make_shared<FrameChannel>(WRITE_QUEUE_FRAMES));
  if ((flags & fuzz::kPinged) != 0) {
    // As the maintenance thread leaves a peer it pinged.
    std::lock_guard lock(peer->mutex);
    peer->state.ping_nonce = fuzz::kPingNonce;
    peer->state.ping_at = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(node.net.peers_mutex);
    node.net.peers.emplace(peer->id, peer);
  }
  {
    FrameSink sink(peer);
    PeerGuard guard(node.net, peer);
    ByteView rest(data + 1, size - 1);
    while (rest.size() >= 3 && peer->alive.load()) {
      const std::uint8_t index = rest[0] % fuzz::kPeerCommands.size();
      const std::size_t length =
          std::min<std::size_t>(rest[1] | std::size_t(rest[2]) << 8, rest.size() - 3);
      Bytes payload(rest.begin() + 3, rest.begin() + 3 + static_cast<std::ptrdiff_t>(length));
      rest = rest.subspan(3 + length);
      if (index == fuzz::kOwnNonceVersion && payload.size() >= 52)
        for (int i = 0; i < 8; ++i)
          payload[44 + i] = static_cast<std::uint8_t>(node.net.local_nonce >> (8 * i));
      const std::string_view command = fuzz::kPeerCommands[index];

      PeerState before;
      {
        std::lock_guard lock(peer->mutex);
        before = peer->state;
      }
      // The reader's frame limit: a longer payload ends the connection before it is read.
      if (payload.size() > (before.ready() ? MAX_PAYLOAD : MAX_PAYLOAD_BEFORE_HANDSHAKE)) break;

      const Outcome outcome = handle_message(node, peer, command, payload);
      if (command != "version" && !before.version_received)
        check(outcome.kind() == Outcome::Kind::Disconnect);
      if (command != "version" && command != "verack" && !before.ready())
        check(outcome.kind() == Outcome::Kind::Disconnect);

      std::vector<Message> sent;
      for (const Frame& frame : sink.take()) sent.push_back(read_back(node, frame));
      auto sent_any = [&](std::string_view c, ByteView p) {
        for (const Message& m : sent)
          if (m.command == c && std::ranges::equal(m.payload.view(), p)) return true;
        return false;
      };
      if (outcome.is_ok() && command == "version" && !before.version_received)
        check(sent_any("verack", {}));
      if (outcome.is_ok() && command == "ping" && peer->alive.load())
        check(sent_any("pong", ByteView(payload).first(8)));
      if (outcome.is_ok() && command == "pong") {
        // Only the pong of the ping outstanding is timed.
        const bool answers = before.ping_nonce != 0 && decode_nonce(payload) == before.ping_nonce;
        std::lock_guard lock(peer->mutex);
        check(peer->state.ping_ms.has_value() == (answers || before.ping_ms.has_value()));
        check(peer->state.ping_nonce == (answers ? 0 : before.ping_nonce));
      }
      check(!node.storage_problem_text());

      if (outcome.kind() == Outcome::Kind::Disconnect) break;
      if (outcome.kind() == Outcome::Kind::Penalty) {
        const Penalty& p = outcome.penalty();
        check(!p.text.empty() && p.score == (p.text == "repeated version" ? 20u : 100u));
        const bool ends = apply_penalty(node, *peer, p);
        std::uint32_t total;
        {
          std::lock_guard lock(peer->mutex);
          total = peer->state.ban_score;
        }
        check(total == before.ban_score + p.score && ends == (total > BAN_SCORE_LIMIT));
        if (ends) {
          // Banned for a day unless it came from this machine.
          std::lock_guard lock(node.net.bans_mutex);
          check(node.net.bans.contains(peer->addr.ip) != peer->addr.ip.is_loopback());
          break;
        }
      }
    }
  }
  // The peer's end: nothing of it is left in the node's tables.
  check(!peer->alive.load());
  {
    std::lock_guard lock(node.net.peers_mutex);
    check(!node.net.peers.contains(peer->id));
  }
  std::lock_guard lock(node.net.in_flight_mutex);
  for (const auto& [id, request] : node.net.in_flight) check(request.peer_id != peer->id);
  return 0;
}
