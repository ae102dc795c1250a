// Incoming connections: the listener thread takes each connection, refuses banned
// addresses, a fifth connection from one public IP and, with 100 inbound peers, makes
// room by evicting the newest peer of the most crowded address group; what it admits
// goes to add_peer as an inbound peer. Refused connections are closed without a word.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/net_state.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "service/node.h"

namespace klov {

inline constexpr std::size_t MAX_INBOUND = 100;
// Inbound peers from one IP address; loopback may open any number.
inline constexpr std::size_t MAX_SAME_IP = 4;
inline constexpr std::chrono::milliseconds ACCEPT_FAILURE_PAUSE{100};
// Inbound connections that may hold threads at once, the departed that are still
// winding down included: however fast connections come and go, the threads and
// descriptors they take stay bounded.
inline constexpr std::size_t MAX_INBOUND_SESSIONS = MAX_INBOUND + 10;

// Whether a new inbound connection from `addr` (an IPv4-mapped address given as IPv4, as
// remote_address gives it) may join: not while MAX_INBOUND_SESSIONS inbound connections
// still hold threads, not while its IP is banned until a later unix
// second, not as the fifth from one IP unless loopback, and with 100 or more inbound
// peers only when the largest address group holds 2 or more, whose newest peer is then
// shut down and taken out of the peer map to make room. Takes peers_mutex, then
// bans_mutex, one at a time; never a peer's lock. Requires: no network lock held.
bool admit_inbound(NetState& net, const SocketAddress& addr);

// The listener thread: waits for each connection on the blocking listener, hands what
// admit_inbound lets in to add_peer and closes the rest; a failed accept pauses 100 ms.
// Ends, closing the listener, at the first accept that returns after the stop flag is
// set (wake_listener makes one return).
void accept_inbound(NodeHandle node, Socket listener);

}  // namespace klov
