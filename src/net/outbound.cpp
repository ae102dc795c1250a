#include "net/outbound.h"

#include "net/session.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace klov {
namespace {

void stamp_tried(NetState& net, const SocketAddress& address) {
  std::lock_guard lock(net.addresses_mutex);
  if (auto it = net.addresses.find(address); it != net.addresses.end())
    it->second.tried = unix_now();
}

// One connect; gives whether the connection went to add_peer.
bool connect_once(Node& node, const SocketAddress& address) {
  auto connection = connect_tcp(address, CONNECT_TIMEOUT_MS);
  // A late connection is given up like a failed one; its socket closes with it here.
  if (connection && !node.stop) {
    add_peer(node, std::move(*connection), address, false);
    return true;
  }
  std::lock_guard lock(node.net.addresses_mutex);
  count_failed_attempt(node.net.addresses, address);
  return false;
}

}  // namespace

void spawn_connect(Node& node, const SocketAddress& address) {
  node.net.pending_connects.fetch_add(1);
  stamp_tried(node.net, address);
  spawn_detached([node = node.shared_from_this(), address] { connect_outbound(node, address); });
}

void connect_outbound(NodeHandle node, SocketAddress address) {
  connect_once(*node, address);
  // Only now: until add_peer has entered the peer, the attempt holds the slot.
  node->net.pending_connects.fetch_sub(1);
}

void connect_in_turn(Node& node, std::span<const SocketAddress> addresses) {
  node.net.pending_connects.fetch_add(1);
  for (const SocketAddress& address : addresses) {
    if (node.stop) break;
    stamp_tried(node.net, address);
    if (connect_once(node, address)) break;
  }
  node.net.pending_connects.fetch_sub(1);
}

void resolve_seeds(NodeHandle node) {
  for (const std::string& seed : node->params.dns_seeds) {
    auto found = resolve_host(seed, node->params.p2p_port);
    if (!found) continue;
    for (const SocketAddress& address : *found) {
      std::lock_guard lock(node->net.addresses_mutex);
      add_address(node->net.addresses, address, unix_now());
    }
  }
}

}  // namespace klov
