// Peer sessions: add_peer turns a connected socket into a Peer with a reader and a
// writer thread, each owning its own handle on the connection. The reader reads frames
// and hands each message to NetState::handler; the writer alone writes, taking frames
// from the peer's bounded channel. The penalty rule and the clean-up when a connection
// ends (PeerGuard) live here too.
#pragma once

#include <chrono>
#include <memory>

#include "net/net_state.h"
#include "net/peer.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "service/node.h"

namespace klov {

// A payload that has begun and then brings no byte for this long ends the connection.
inline constexpr std::chrono::milliseconds PAYLOAD_STALL_LIMIT{60'000};

// Sets no-delay and the time-outs (300 s receive, 60 s send; failures ignored), makes
// two duplicates of the socket (if either fails the socket is closed and no peer
// exists), builds the peer under the next id, enters it in NetState::peers, starts its
// writer, queues our "version" and starts its reader. When the system will not start a
// thread, the peer is taken out again as its reader would on ending, and the
// connection closes. An inbound connection counts in NetState::inbound_sessions from
// here until both threads have ended. Requires: no Node lock held; the node was made by
// Node::start (the threads take their own handle).
void add_peer(Node& node, Socket socket, const SocketAddress& remote, bool inbound);

// The reads of a reader thread from its blocking socket: while `in_payload` is set, one
// that brings no byte within `payload_stall` fails (gives 0), otherwise the receive
// time-out of the socket applies. Both references must outlive the reads.
ReadSome connection_reader(const Socket& socket, std::chrono::milliseconds payload_stall,
                           const bool& in_payload);

// The reader thread: reads frames while the peer is alive and the node runs, under the
// limit of the peer's state at each frame; any frame fault, a payload stalled for 60 s,
// a Disconnect or a penalty total above 99 ends it. The payload's storage counts
// against the buffer bound until its message has been handled. On ending it releases
// the PeerGuard, then closes its handle.
void read_peer_messages(NodeHandle node, PeerHandle peer, Socket socket);

// The writer thread: sends each frame of the channel whole while the peer is alive,
// looking at `alive` at least every second (shutdown_socket wakes it at once). A failed
// send ends it; on ending it shuts the peer down (which closes the channel, dropping
// what waits) and closes its handle.
void peer_writer(PeerHandle peer, std::shared_ptr<FrameChannel> inbox, Socket socket);

// Adds the penalty's score to the peer's total. Above 99: prints "disconnecting " + the
// peer's address + ": " + the text on standard error and, unless the address is
// loopback, bans its IP for 86,400 s (under the peer's lock, then the ban lock); gives
// whether the connection must end. Requires: no lock held.
bool apply_penalty(Node& node, Peer& peer, const Penalty& penalty);

// Owned by the reader. On release: shuts the peer down, counts an outbound peer that
// never became ready as a failed attempt at its address, removes it from
// NetState::peers, frees its share of NetState::tx_requests, then removes every block
// request it holds from NetState::in_flight.
class PeerGuard {
 public:
  PeerGuard(NetState& net, PeerHandle peer) : net_(net), peer_(std::move(peer)) {}
  PeerGuard(const PeerGuard&) = delete;
  PeerGuard& operator=(const PeerGuard&) = delete;
  ~PeerGuard();

 private:
  NetState& net_;
  PeerHandle peer_;
};

}  // namespace klov
