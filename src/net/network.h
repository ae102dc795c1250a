// What the node calls of the peer-to-peer network. The network's own modules:
//   payloads.h     the byte layout of every message payload
//   frame.h        frames, and reading one as its bytes arrive
//   net_state.h    NetState: every shared table, counter and lock
//   peer.h         the Peer record and the send path
//   session.h      add_peer, the reader and writer threads, penalties, PeerGuard
//   peer_set.h     snapshots, counts, PeerInfo, disconnect_all
//   address_table.h, peers_file.h   the address table, bans and peers.json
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

// Loads the address table from peers.json. Listening and the maintenance thread are not
// built yet: no connection is made or taken. Reports no failure. Requires: no Node lock
// held.
void start_network(Node& node, const std::optional<ListenAddress>& listen);
// Opens and closes a local connection to our own listening port, so the accepting thread
// sees the stop flag. Nothing listens yet, so there is nothing to wake.
void wake_listener(NetState& net);
// Sends the active tip's header to every ready peer when the chain is in step with the
// network. Takes the chain lock itself. Requires: no Node lock held.
void announce_tip(Node& node);
// Queues an "inv" of the txid to every ready peer that does not know it (all ready peers
// when forced). Requires: no Node lock held.
void relay_tx(Node& node, const Hash32& txid, bool force);

}  // namespace klov
