// Outgoing connections and the DNS seeds. Each dial runs on a short-lived thread of its
// own, counted in NetState::pending_connects from spawn_connect until it ends, so an
// attempt under way holds an outbound slot and no caller ever waits for a connect. The
// seed lookups also run on a thread of their own.
#pragma once

#include <span>

#include "platform/socket_address.h"
#include "service/node.h"

namespace klov {

inline constexpr int CONNECT_TIMEOUT_MS = 5'000;

// Counts the attempt in pending_connects, stamps the address's `tried` with the current
// unix second when it is in the address table (an address that is not, such as an added
// node, is not inserted) and starts connect_outbound; returns at once. Takes
// addresses_mutex. Requires: no network lock held; the node was made by Node::start.
void spawn_connect(Node& node, const SocketAddress& address);

// One attempt, on its own thread: a connection made within 5 s while the node runs goes
// to add_peer as an outbound peer (a completed handshake records the success, a
// connection that ends before it a failure). Anything else (refused, timed out, or
// connected after the stop flag was set) counts against the address when it is in the
// table: its 13th failure since its last success removes it, an earlier one adds 1 to
// `fails`. Silent either way; always takes 1 off pending_connects at the end.
void connect_outbound(NodeHandle node, SocketAddress address);

// Tries the addresses in order, each as connect_outbound does (its `tried` stamped just
// before), until one connects or the node stops; counted in pending_connects as one
// attempt the whole time. Runs on the calling thread, up to 5 s per address. Takes
// addresses_mutex briefly. Requires: no network lock held.
void connect_in_turn(Node& node, std::span<const SocketAddress> addresses);

// One pass over the running network's seed host names in order: each lookup (every
// address family, the network's peer port) that succeeds adds its addresses with the
// current unix second, in the resolver's order, taking the address table's lock per
// address; a failed lookup is skipped. No routability test. The body of a thread.
void resolve_seeds(NodeHandle node);

}  // namespace klov
