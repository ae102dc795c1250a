// The added nodes (-addnode, -connect, the RPC's "addnode"): their text forms, and the
// pass that dials each one not already connected. Addresses are dialled at once; a host
// name is looked up on a thread of its own first, so a slow resolver never holds up the
// maintenance tick.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "net/peer.h"
#include "platform/socket_address.h"
#include "service/node.h"

namespace klov {

// The text to dial: a socket address unchanged; a text without ":" with ":" and the
// port appended; a bare IPv6 address as "[address]:port"; anything else (a host name
// with a port) unchanged.
std::string added_node_text(const std::string& text, std::uint16_t port);

// The host and port of a "host:port" or "[host]:port" text; none without a valid port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text);

// Whether a peer of the list has the address as its remote address or, read under its
// own lock, as the listening address it announced. Requires: no peer lock held.
bool known_peer_address(const std::vector<PeerHandle>& peers, const SocketAddress& address);

// The added-node texts whose host name lookup is under way, so that a resolver slower
// than the pass interval never piles up lookups of one name. Safe from any thread.
class HostLookups {
 public:
  // False when a lookup of the text runs already; else records it.
  bool begin(const std::string& text);
  void end(const std::string& text);

 private:
  std::mutex mutex_;
  std::set<std::string> running_;  // guarded by mutex_; ordered, so no text picks a bucket
};

// One added-node pass: copies the list under its lock and, for each text in order, dials
// its target with spawn_connect unless a peer of `peers` already has that address. A
// host name is looked up (first address only; a failed or empty lookup skips the text
// silently) and checked against a fresh snapshot on a thread of its own. Requires: no
// network lock held; the node was made by Node::start.
void dial_added_nodes(Node& node, const std::vector<PeerHandle>& peers,
                      const std::shared_ptr<HostLookups>& lookups);

}  // namespace klov
