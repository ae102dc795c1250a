// What the node calls of the peer-to-peer network. The network's own modules:
//   payloads.h     the byte layout of every message payload
//   frame.h        frames, and reading one as its bytes arrive
//   net_state.h    NetState: every shared table, counter and lock
//   peer.h         the Peer record and the send path
//   session.h      add_peer, the reader and writer threads, penalties, PeerGuard
//   peer_set.h     snapshots, counts, PeerInfo, disconnect_all
//   address_table.h, peers_file.h   the address table, bans and peers.json
//   message_handler.h   handle_message: the handshake and every command of a peer
//                       (message_commands.h names the procedures behind it)
//   header_sync.h  asking for headers, taking them in, announce_tip
//   block_download.h    the block scheduler, the in-flight table, the stall test
//   relay.h        known inventory, relay_tx, "inv" batches, the pool's answer order
//   listener.h     taking inbound connections: bans, per-IP limit, eviction
//   outbound.h     dialling out, the DNS seeds
//   added_nodes.h  the added nodes' text forms and their pass
//   maintenance.h  the housekeeping thread and its timers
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

// Installs handle_message as the peers' handler, loads the address table from peers.json
// (a missing or damaged file leaves it empty, silently), then, with a listen address,
// binds it and starts the listener thread with listen_port set to the bound port; a bind
// that fails prints "Cannot listen on <address>: <system text>. Incoming connections are
// disabled." and the node runs without. Last it starts the maintenance thread. Both
// threads hold their own handle and are never joined. Reports no failure. Called once by
// Node::start. Requires: no Node lock held; the node was made by Node::start.
void start_network(Node& node, const std::optional<ListenAddress>& listen);
// With a listener, opens a connection to 127.0.0.1 at listen_port (500 ms at most) and
// closes it at once, so that the listener's blocked accept returns and sees the stop
// flag; without one, nothing. Errors are ignored. Called by Node::shutdown after it set
// the stop flag.
void wake_listener(NetState& net);
// Sends the active tip's header as one shared "headers" frame to every ready peer and
// forgets the refused transactions, when the chain is in step with the network; a node
// still catching up announces nothing. Takes the chain lock, then the rejected-txs lock
// and the peer map, one at a time. Requires: no Node lock held.
void announce_tip(Node& node);
// Queues one shared "inv" of the txid to every ready peer not known to have it, or to
// every ready peer when forced; either way each ready peer is then known to have it.
// Requires: no Node lock held.
void relay_tx(Node& node, const Hash32& txid, bool force);

}  // namespace klov
