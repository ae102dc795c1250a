// Stand-ins for the operations that come with message handling (announce_tip, relay_tx).
#include "net/network.h"

#include "service/node.h"

namespace klov {

void announce_tip(Node& node) {
  std::lock_guard chain_lock(node.chain_mutex);
}

void relay_tx(Node&, const Hash32&, bool) {}

}  // namespace klov
