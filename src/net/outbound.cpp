#include "net/outbound.h"

#include "net/session.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace klov {
void spawn_connect(Node& node, const SocketAddress& address) {
  node.net.pending_connects.fetch_add(1);
  {
    std::lock_guard lock(node.net.addresses_mutex);
    if (auto it = node.net.addresses.find(address); it != node.net.addresses.end())
      it->second.tried = unix_now();
  }
  spawn_detached([node = node.shared_from_this(), address] { connect_outbound(node, address); });
}

void connect_outbound(NodeHandle node, SocketAddress address) {
  auto connection = connect_tcp(address, CONNECT_TIMEOUT_MS);
  // A late connection is given up like a failed one; its socket closes with it here.
  if (connection && !node->stop) add_peer(*node, std::move(*connection), address, false);
  else {
    std::lock_guard lock(node->net.addresses_mutex);
    count_failed_attempt(node->net.addresses, address);
  }
  // Only now: until add_peer has entered the peer, the attempt holds the slot.
  node->net.pending_connects.fetch_sub(1);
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
