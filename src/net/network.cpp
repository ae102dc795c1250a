#include "net/network.h"

#include <sodium.h>

#include <algorithm>

#include "service/node.h"

namespace klov {

NetState::NetState(std::vector<std::string> peers, bool only)
    : added_nodes(std::move(peers)), connect_only(only) {
  randombytes_buf(local_nonce.data(), local_nonce.size());
}

void start_network(Node&, const std::optional<ListenAddress>&) {}

void wake_listener(NetState& net) {
  // Nothing listens yet, so no port is ever recorded.
  (void)net.listen_port.load();
}

void disconnect_all(NetState&) {}

void save_peers(Node&) {}

void announce_tip(Node& node) {
  std::lock_guard chain_lock(node.chain_mutex);
  // With no ready peer there is no one to send the header to.
}

void relay_tx(Node&, const Hash32&, bool) {}

std::uint64_t connection_count(const NetState&) { return 0; }

std::vector<PeerInfo> peer_infos(const NetState&) { return {}; }

void add_node(NetState& net, const std::string& text) {
  std::lock_guard lock(net.added_mutex);
  if (std::find(net.added_nodes.begin(), net.added_nodes.end(), text) == net.added_nodes.end())
    net.added_nodes.push_back(text);
}

}  // namespace klov
