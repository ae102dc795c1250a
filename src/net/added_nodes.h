// The added nodes (-addnode, -connect, the RPC's "addnode"): their text forms, and the
// pass that dials each one not already connected. Addresses are dialled at once; a host
// name is looked up on a thread of its own first, so a slow resolver never holds up the
// maintenance tick.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "net/peer.h"
#include "platform/socket.h"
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

// Looks a host name up for TCP on the port: its addresses in order, or the resolver's
// error text.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The added-node texts whose host name is being looked up or dialled, so that a resolver
// or a dial slower than the pass interval never piles up attempts at one name, and the
// resolver they use (the system's unless another is given). Safe from any thread.
class HostLookups {
 public:
  explicit HostLookups(Resolver resolver = resolve_host) : resolve(std::move(resolver)) {}

  // False when an attempt at the text runs already; else records it.
  bool begin(const std::string& text);
  void end(const std::string& text);

  const Resolver resolve;

 private:
  std::mutex mutex_;
  std::set<std::string> running_;  // guarded by mutex_; ordered, so no text picks a bucket
};

// One added-node pass: copies the list under its lock and, for each text in order, dials
// its target with spawn_connect unless a peer of `peers` already has that address. A
// host name is looked up on a thread of its own (a failed or empty lookup skips the text
// silently); unless a peer of a fresh snapshot has one of its addresses, they are tried
// in the resolver's order until one connects (connect_in_turn), as one attempt. Requires:
// no network lock held; the node was made by Node::start.
void dial_added_nodes(Node& node, const std::vector<PeerHandle>& peers,
                      const std::shared_ptr<HostLookups>& lookups);

}  // namespace klov
