// What the node calls of the peer-to-peer network. Until the protocol itself is in place
// no peer ever becomes ready: the counts are 0, the lists empty and nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/net_state.h"
#include "net/peer_set.h"
#include "net/peers_file.h"
#include "node/config.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// Loads the address table, listens when an address is given and starts the network's
// threads. Reports no failure. Requires: no Node lock held.
void start_network(Node& node, const std::optional<ListenAddress>& listen);
// Opens and closes a local connection to our own listening port, so the accepting thread
// sees the stop flag. Failures are ignored.
void wake_listener(NetState& net);
// Sends the active tip's header to every ready peer when the chain is in step with the
// network. Takes the chain lock itself. Requires: no Node lock held.
void announce_tip(Node& node);
// Queues an "inv" of the txid to every ready peer that does not know it (all ready peers
// when forced). Requires: no Node lock held.
void relay_tx(Node& node, const Hash32& txid, bool force);

}  // namespace klov
