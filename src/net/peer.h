// One connected peer: the fields fixed when the connection was made, the state behind
// the peer's own lock, and the send path every thread uses to queue frames for its
// writer: queue_frame never waits, and wait_send_queue slows a peer's own message
// handling down while too much is queued for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "net/channel.h"
#include "net/frame.h"
#include "net/outcome.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "ser/bytes.h"

namespace klov {

class Node;
class NetState;

inline constexpr std::size_t WRITE_QUEUE_FRAMES = 5'000;
// A penalty total above this ends the connection with a ban.
inline constexpr std::uint32_t BAN_SCORE_LIMIT = 99;
inline constexpr std::uint64_t BAN_SECONDS = 86'400;
// A peer's own handlers wait while more than this is queued for it ...
inline constexpr std::uint64_t SEND_BACKLOG_LIMIT = 1'000'000;
// ... and it is cut off when a frame would take its queue above this.
inline constexpr std::uint64_t MAX_QUEUED_BYTES = 10'000'000;
inline constexpr std::chrono::milliseconds SEND_WAIT_STEP{5};
inline constexpr int RECEIVE_TIMEOUT_MS = 300'000;
inline constexpr int SEND_TIMEOUT_MS = 60'000;
inline constexpr std::chrono::milliseconds WRITER_WAIT{1000};

using FrameChannel = BoundedChannel<Frame>;

// Guarded by Peer::mutex.
struct PeerState {
  bool version_received = false;  // a "version" was accepted
  bool handshake_done = false;    // a "verack" came after it
  std::uint32_t height = 0;       // the peer's best height as we know it
  std::string agent;              // printable ASCII only
  std::optional<std::uint64_t> ping_ms;
  // None until the first ping; while one is outstanding the nonce is not 0 and ping_at
  // is when it was sent; after its pong the nonce is 0 and ping_at is when it came.
  std::uint64_t ping_nonce = 0;
  std::optional<std::chrono::steady_clock::time_point> ping_at;
  std::optional<std::chrono::steady_clock::time_point> last_mempool;
  std::optional<SocketAddress> announced;  // an inbound peer's listening address
  std::unordered_set<Hash32> known;        // inventory the peer has
  std::uint32_t ban_score = 0;
  std::uint32_t unconnecting_headers = 0;
  bool getaddr_answered = false;
  bool awaiting_addr = false;

  bool ready() const { return version_received && handshake_done; }
};

class Peer {
 public:
  // With a NetState, what the peer's frames and payloads hold counts against the bound
  // on all peers' buffers (net/buffer_budget.h); the NetState outlives the peer.
  Peer(std::uint64_t id, SocketAddress addr, bool inbound, Socket socket,
       std::shared_ptr<FrameChannel> outbox, NetState* net = nullptr);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Fixed at creation; read without the lock.
  const std::uint64_t id;  // a higher id is a newer connection
  const SocketAddress addr;
  const bool inbound;
  const std::chrono::steady_clock::time_point connected_at;
  const Socket socket;  // only shut down through this handle; closed with the record
  const std::shared_ptr<FrameChannel> outbox;  // to the writer thread
  NetState* const net;

  // Bytes of frames in the channel and of the payload being read or handled: what the
  // buffer bound weighs the peer by.
  std::atomic<std::uint64_t> buffered{0};

  std::atomic<std::uint64_t> queued_bytes{0};  // handed to the channel, not yet sent
  std::atomic<bool> alive{true};               // cleared by shutdown_socket only

  mutable std::mutex mutex;
  PeerState state;  // guarded by mutex

  // Both flags, read together. Takes the peer's lock.
  bool is_ready() const;
};

using PeerHandle = std::shared_ptr<Peer>;

// Clears `alive`, closes the channel (its frames are dropped and the writer wakes at
// once), then shuts the connection down both ways (errors ignored); the reader ends at
// its next step. Needs no lock.
void shutdown_socket(Peer& peer);

// Closes the channel and lets go of the frames still in it. Safe from any thread.
void close_outbox(Peer& peer);

// Queues one frame without waiting. When the queue would pass 10,000,000 bytes, or
// 5,000 frames already wait, or the writer has gone, the frame is dropped and the peer
// shut down (the byte count is not lowered then). Safe from any thread. Requires: no
// Node, network or peer lock held (frames are queued after the sending path let go).
void queue_frame(Peer& peer, const Frame& frame);

// frame_message with the running network's message start, then queue_frame.
void send_message(Peer& peer, const Node& node, std::string_view command, ByteView payload);

// While more than 1,000,000 bytes are queued for the peer: Disconnect once the peer is
// no longer alive or the node stops, else sleep 5 ms and look again. Then Ok. Requires:
// no lock held.
Outcome wait_send_queue(const Node& node, const Peer& peer);

}  // namespace klov
