// Stand-ins for the operations that come with the listener and the maintenance thread
// (start_network, wake_listener). Until then the node makes and takes no connection of
// its own.
#include "net/network.h"

#include "service/node.h"

namespace klov {

void start_network(Node& node, const std::optional<ListenAddress>&) {
  // Loaded even before anything listens or dials, so that a shut-down's save never
  // replaces a good file with the empty table.
  load_peers(node);
}

void wake_listener(NetState& net) { (void)net.listen_port.load(); }

}  // namespace klov
