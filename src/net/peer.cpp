/*
 * Queues frames for a peer's writer thread and cuts the peer off when it falls too far behind. A
 * frame is counted twice: in queued_bytes, which bounds this peer's backlog, and through
 * hold_buffer, whose bytes must be released when the frame is sent or dropped.
 */
#include "net/peer.h"

#include <thread>

#include "net/buffer_budget.h"
#include "service/node.h"

namespace klov {

Peer::Peer(std::uint64_t peer_id, SocketAddress remote, bool is_inbound, Socket s,
           std::shared_ptr<FrameChannel> channel, NetState* net_state)
    : id(peer_id),
      addr(remote),
      inbound(is_inbound),
      connected_at(std::chrono::steady_clock::now()),
      socket(std::move(s)),
      outbox(std::move(channel)),
      net(net_state) {}

bool Peer::is_ready() const {
  std::lock_guard lock(mutex);
  return state.ready();
}

void shutdown_socket(Peer& peer) {
  // Cleared before the channel closes, so that a writer woken by the close finds it false and
  // leaves its loop.
  peer.alive = false;
  // A writer waiting for frames would otherwise hold its thread until its wait ran out.
  close_outbox(peer);
  if (peer.socket.valid()) shutdown_both(peer.socket);
}

void close_outbox(Peer& peer) {
  std::uint64_t dropped = 0;
  for (const Frame& f : peer.outbox->close()) dropped += f->size();
  release_buffer(peer, dropped);
}

void queue_frame(Peer& peer, const Frame& frame) {
  // fetch_add gives the count before this frame, so the size is added again: 9,999,900 queued plus
  // a 200-byte frame makes 10,000,100, above the limit.
  const std::uint64_t total = peer.queued_bytes.fetch_add(frame->size()) + frame->size();
  if (total > MAX_QUEUED_BYTES) return shutdown_socket(peer);
  // Counted before the writer can see it, so the writer's release never comes first.
  hold_buffer(peer, frame->size());
  if (peer.outbox->try_send(frame) == SendResult::Sent) return;
  release_buffer(peer, frame->size());
  shutdown_socket(peer);
}

void send_message(Peer& peer, const Node& node, std::string_view command, ByteView payload) {
  queue_frame(peer, frame_message(node.params.message_start, command, payload));
}

Outcome wait_send_queue(const Node& node, const Peer& peer) {
  // The backlog is tested first, so a peer already shut down still gets Ok when little is queued.
  while (peer.queued_bytes.load() > SEND_BACKLOG_LIMIT) {
    if (!peer.alive || node.stop) return Outcome::disconnect();
    std::this_thread::sleep_for(SEND_WAIT_STEP);
  }
  return Outcome::ok();
}

}  // namespace klov
