// The procedures behind handle_message, one per command, grouped by file: the handshake
// (message_handler.cpp), the connection's own commands and addresses
// (peer_messages.cpp), blocks and headers (block_messages.cpp) and transactions
// (tx_messages.cpp). Each runs on the peer's reader thread with no lock held, after
// handle_message has let the peer's send backlog drain, and gives the message's outcome.
#pragma once

#include "net/outcome.h"
#include "net/peer.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// Accepted in every state: wrong genesis or our own nonce end the connection; a second
// one is "repeated version" (20); otherwise the peer's start height, agent and
// announced address are kept, the address table learns of an inbound peer's listening
// address and "verack" is sent.
Outcome handle_version(Node& node, const PeerHandle& peer, ByteView payload);
// The first one makes the peer ready, records an outbound peer's address as a success
// (seen and ok now, fails 0) and sends "getheaders", "mempool" and, to an outbound peer,
// "getaddr"; a later one is ignored. Requires: the peer's "version" was accepted.
Outcome handle_verack(Node& node, const PeerHandle& peer, ByteView payload);

// The commands of a ready peer.
Outcome handle_ping(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_pong(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_addr(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_getaddr(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_getdata(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_notfound(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_block(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_headers(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_getheaders(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_inv(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_tx(Node& node, const PeerHandle& peer, ByteView payload);
Outcome handle_mempool(Node& node, const PeerHandle& peer, ByteView payload);

}  // namespace klov
