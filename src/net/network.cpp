#include "net/network.h"

#include "service/node.h"

namespace klov {

void start_network(Node& node, const std::optional<ListenAddress>&) {
  // Loaded even before anything listens or dials, so that a shut-down's save never
  // replaces a good file with the empty table.
  load_peers(node);
}

void wake_listener(NetState& net) {
  // Nothing listens yet, so no port is ever recorded.
  (void)net.listen_port.load();
}

void announce_tip(Node& node) {
  std::lock_guard chain_lock(node.chain_mutex);
  // With no ready peer there is no one to send the header to.
}

void relay_tx(Node&, const Hash32&, bool) {}

}  // namespace klov
