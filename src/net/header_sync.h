// Header-first synchronisation: asking a peer for headers, taking a peer's batch in
// (with the next request on a full batch, a direct request for the few blocks a short
// new branch lacks, and a scheduling pass for the rest), and announcing our new tips.
// announce_tip itself is declared in net/network.h, where the node finds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/outcome.h"
#include "net/peer.h"
#include "ser/bytes.h"
#include "types/block.h"

namespace klov {

class Node;

// Batches in a row that do not connect and are answered with a new "getheaders"; the
// next one is penalised.
inline constexpr std::uint32_t MAX_UNCONNECTING_HEADERS = 20;

// Queues one "getheaders" to the peer: the chain's locator, with `first` in front when
// given. A frame that cannot be queued is lost. Takes the chain lock itself. Requires:
// no lock held.
void send_getheaders(Node& node, const PeerHandle& peer, const std::optional<Hash32>& first);

// Hands one "headers" batch of the peer (at most 2,000, decoded) to Node::submit_headers.
// Ok for an empty batch and for a refused one that costs nothing (Rejected,
// MissingInputs, AlreadyKnown); a Penalty of 100 with the chain's text for an invalid
// one; an unconnecting batch is answered with "getheaders" 20 times in a row and the
// 21st is "headers never connect" (100); a storage failure is reported and ends the
// connection (Disconnect). An accepted batch resets the unconnecting count, raises the
// peer's height to that of its last header, asks for the next batch when it was full,
// asks the peer for the blocks of a new branch lacking at most 16, and runs a
// scheduling pass. Runs on the peer's reader thread. Requires: no lock held.
Outcome process_headers(Node& node, const PeerHandle& peer, std::span<const BlockHeader> headers);

}  // namespace klov
