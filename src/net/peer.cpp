/*
 * Builds the per-connection record and runs its send path, where an atomic byte counter, raised on
 * queueing and lowered by the writer after each send, drives both the cut-off and the waiting.
 */
#include "net/peer.h"

#include <thread>

#include "service/node.h"

namespace klov {

Peer::Peer(std::uint64_t peer_id, SocketAddress remote, bool is_inbound, Socket s,
           std::shared_ptr<FrameChannel> channel)
    : id(peer_id),
      addr(remote),
      inbound(is_inbound),
      connected_at(std::chrono::steady_clock::now()),
      socket(std::move(s)),
      outbox(std::move(channel)) {}

bool Peer::is_ready() const {
  std::lock_guard lock(mutex);
  return state.ready();
}

void shutdown_socket(Peer& peer) {
  // The flag is cleared first, so a thread woken by the shutdown already finds it false.
  peer.alive = false;
  if (peer.socket.valid()) shutdown_both(peer.socket);
}

void queue_frame(Peer& peer, const Frame& frame) {
  // fetch_add gives the count before the addition, so the size is added again: 9,999,900 queued
  // plus a 200-byte frame makes 10,000,100, and the channel is not even tried.
  const std::uint64_t total = peer.queued_bytes.fetch_add(frame->size()) + frame->size();
  if (total > MAX_QUEUED_BYTES || peer.outbox->try_send(frame) != SendResult::Sent)
    shutdown_socket(peer);
}

void send_message(Peer& peer, const Node& node, std::string_view command, ByteView payload) {
  queue_frame(peer, frame_message(node.params.message_start, command, payload));
}

Outcome wait_send_queue(const Node& node, const Peer& peer) {
  while (peer.queued_bytes.load() > SEND_BACKLOG_LIMIT) {
    if (!peer.alive || node.stop) return Outcome::disconnect();
    std::this_thread::sleep_for(SEND_WAIT_STEP);
  }
  return Outcome::ok();
}

}  // namespace klov
