#include "net/session.h"

#include <cstdio>

#include <utility>

#include "net/buffer_budget.h"
#include "net/payloads.h"
#include "platform/thread.h"

namespace klov {
namespace {

std::uint32_t payload_limit(const Peer& peer) {
  return peer.is_ready() ? MAX_PAYLOAD : MAX_PAYLOAD_BEFORE_HANDSHAKE;
}

Bytes our_version(Node& node) {
  VersionMessage v;
  v.genesis = node.params.genesis_hash;
  v.time = unix_now();
  v.nonce = node.net.local_nonce;
  {
    // The chain lock covers just the height and is released before anything is sent.
    std::lock_guard lock(node.chain_mutex);
    v.start_height = node.chain.tip_height();
  }
  v.listen_port = node.net.listen_port;
  v.user_agent = Bytes(USER_AGENT.begin(), USER_AGENT.end());
  return encode_version(v);
}

}  // namespace

void add_peer(Node& node, Socket socket, const SocketAddress& remote, bool inbound) {
  // Counted from here until both threads have ended (each holds a share of the slot).
  std::shared_ptr<void> slot;
  if (inbound) {
    std::shared_ptr<std::atomic<std::size_t>> sessions = node.net.inbound_sessions;
    sessions->fetch_add(1);
    slot = std::shared_ptr<void>(nullptr, [sessions](void*) { sessions->fetch_sub(1); });
  }
  (void)set_blocking(socket, true);
  set_no_delay(socket);
  (void)set_receive_timeout(socket, RECEIVE_TIMEOUT_MS);
  (void)set_send_timeout(socket, SEND_TIMEOUT_MS);
  auto reader_socket = duplicate_socket(socket);
  if (!reader_socket) return;
  auto writer_socket = duplicate_socket(socket);
  if (!writer_socket) return;

  auto channel = std::make_shared<FrameChannel>(WRITE_QUEUE_FRAMES);
  const std::uint64_t id = node.net.next_peer_id.fetch_add(1);
  auto peer = std::make_shared<Peer>(id, remote, inbound, std::move(socket), channel, &node.net);
  {
    std::lock_guard lock(node.net.peers_mutex);
    node.net.peers.emplace(id, peer);
  }
  // A thread the system will not start refuses this connection, not the program.
  auto writer = start_detached([peer, channel, slot, s = std::make_shared<Socket>(std::move(*writer_socket))] {
    peer_writer(peer, channel, std::move(*s));
  });
  if (!writer) {
    PeerGuard gone(node.net, peer);
    return;
  }
  // Both sides speak first; neither waits for the other's "version".
  send_message(*peer, node, "version", our_version(node));
  auto reader = start_detached([node = node.shared_from_this(), peer, slot,
                                s = std::make_shared<Socket>(std::move(*reader_socket))] {
    read_peer_messages(node, peer, std::move(*s));
  });
  if (!reader) PeerGuard gone(node.net, peer);
}

ReadSome connection_reader(const Socket& socket, std::chrono::milliseconds payload_stall,
                           const bool& in_payload) {
  return [&socket, &in_payload, stall_ms = static_cast<int>(payload_stall.count())](
             std::span<std::uint8_t> out) -> std::size_t {
    if (in_payload) {
      // A payload that stops coming in ends the connection long before the receive
      // time-out: the bytes it left in the buffer stay held until then.
      const IoResult r = receive_some(socket, std::span(reinterpret_cast<char*>(out.data()), out.size()));
      if (r.status == IoStatus::Done) return r.bytes;
      if (r.status != IoStatus::WouldBlock || !wait_readable(socket, stall_ms)) return 0;
    }
    const IoResult r = receive_wait(socket, out);
    return r.status == IoStatus::Done ? r.bytes : 0;
  };
}

void read_peer_messages(NodeHandle node, PeerHandle peer, Socket socket) {
  {
    PeerGuard guard(node->net, peer);
    const MessageHandler handler = node->net.handler.load();
    bool in_payload = false;
    std::uint64_t held = 0;  // payload storage counted against the buffer bound
    const ReadSome read = connection_reader(socket, PAYLOAD_STALL_LIMIT, in_payload);
    const GrowPayload grow = [&](std::size_t added) {
      in_payload = true;
      held += added;
      hold_buffer(*peer, added);
      return peer->alive.load();
    };
    while (peer->alive && !node->stop) {
      Outcome outcome = Outcome::disconnect();
      {
        auto message = read_message(read, node->params.message_start, payload_limit(*peer), grow);
        in_payload = false;
        if (message && handler) outcome = handler(*node, peer, message->command, message->payload);
      }
      // The payload went with its pass, its pages back to the system.
      release_buffer(*peer, std::exchange(held, 0));
      if (outcome.kind() == Outcome::Kind::Disconnect) break;
      if (outcome.kind() == Outcome::Kind::Penalty && apply_penalty(*node, *peer, outcome.penalty()))
        break;
    }
  }
  socket.close();
}

void peer_writer(PeerHandle peer, std::shared_ptr<FrameChannel> inbox, Socket socket) {
  while (peer->alive) {
    auto frame = inbox->receive_for(WRITER_WAIT);
    if (!frame) continue;
    const bool sent = send_whole(socket, **frame);
    release_buffer(*peer, (*frame)->size());
    if (!sent) break;
    peer->queued_bytes.fetch_sub((*frame)->size());
  }
  shutdown_socket(*peer);
  socket.close();
}

bool apply_penalty(Node& node, Peer& peer, const Penalty& penalty) {
  std::lock_guard lock(peer.mutex);
  peer.state.ban_score += penalty.score;
  // A total of 99 is tolerated and 100 ends the connection. Scores add up over the connection's
  // life, so 60 and then 40 is enough.
  if (peer.state.ban_score <= BAN_SCORE_LIMIT) return false;
  std::fprintf(stderr, "disconnecting %s: %s\n", peer.addr.to_string().c_str(), penalty.text.c_str());
  // A loopback peer is disconnected but not banned, since a ban goes by IP and would hit every
  // local connection. bans_mutex is taken inside the peer's lock, an order other code must not
  // reverse.
  if (!peer.addr.ip.is_loopback()) {
    std::lock_guard ban_lock(node.net.bans_mutex);
    node.net.bans[peer.addr.ip] = unix_now() + BAN_SECONDS;
  }
  return true;
}

PeerGuard::~PeerGuard() {
  shutdown_socket(*peer_);
  if (!peer_->inbound && !peer_->is_ready()) {
    // A dialled address that took the connection but never finished the handshake is a
    // failed attempt like a refused one; otherwise it would be tried again for ever.
    std::lock_guard lock(net_.addresses_mutex);
    count_failed_attempt(net_.addresses, peer_->addr);
  }
  {
    std::lock_guard lock(net_.peers_mutex);
    net_.peers.erase(peer_->id);
  }
  {
    std::lock_guard lock(net_.tx_requests_mutex);
    net_.tx_requests.peer_left(peer_->id);
  }
  std::lock_guard lock(net_.in_flight_mutex);
  std::erase_if(net_.in_flight, [id = peer_->id](const auto& entry) { return entry.second.peer_id == id; });
}

}  // namespace klov
