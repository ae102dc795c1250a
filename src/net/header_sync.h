// Header-first synchronisation: asking for headers, taking them in, announcing our tip.
#pragma once

#include <optional>

#include "net/peer.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// Queues one "getheaders" to the peer: the chain's locator, with `first` in front when
// given. Takes the chain lock itself. Requires: no lock held.
void send_getheaders(Node& node, const PeerHandle& peer, const std::optional<Hash32>& first);

}  // namespace klov
