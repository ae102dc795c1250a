#include "net/network.h"

#include "service/node.h"

namespace klov {

void start_network(Node&, const std::optional<ListenAddress>&) {}

void wake_listener(NetState& net) {
  // Nothing listens yet, so no port is ever recorded.
  (void)net.listen_port.load();
}

void save_peers(Node&) {}

void announce_tip(Node& node) {
  std::lock_guard chain_lock(node.chain_mutex);
  // With no ready peer there is no one to send the header to.
}

void relay_tx(Node&, const Hash32&, bool) {}

}  // namespace klov
