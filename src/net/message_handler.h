// The network's message handler: the handshake and every command a peer may send.
#pragma once

#include <string_view>

#include "net/outcome.h"
#include "net/peer.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// Handles one framed message of the peer on its reader thread. Requires: no lock held.
Outcome handle_message(Node& node, const PeerHandle& peer, std::string_view command,
                       ByteView payload);

}  // namespace klov
