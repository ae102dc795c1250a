// The bound on what all peers' buffers hold together: the frames waiting in their
// channels and the payloads being read or handled. A peer that starts a long payload
// and never finishes it, or asks for blocks and never reads, holds memory; many such
// peers together must not hold more than MAX_BUFFERED_BYTES. Beyond it the peers that
// hold the most are shut down first, until what the rest hold is within the bound.
#pragma once

#include <cstdint>

#include "net/peer.h"

namespace klov {

inline constexpr std::uint64_t MAX_BUFFERED_BYTES = 512ull << 20;

// Counts `bytes` more against the peer and, with its NetState, against the total; when
// the total passes the bound, shuts down the heaviest live peers (perhaps this one)
// until the live peers hold no more than the bound. Takes peers_mutex for a snapshot
// then; requires: no network or peer lock held.
void hold_buffer(Peer& peer, std::uint64_t bytes);
// Gives back what hold_buffer counted. Needs no lock.
void release_buffer(Peer& peer, std::uint64_t bytes);

}  // namespace klov
