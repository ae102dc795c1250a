// Block download: spreading the missing blocks of the best header chain over the ready
// peers, and finding the peers that hold a request too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "net/net_state.h"

namespace klov {

class Node;

// A peer that delivered none of its requested blocks for longer than this is dropped.
inline constexpr std::chrono::seconds STALL_SECONDS{120};

// Asks the ready peers for missing blocks. Takes and releases every lock itself.
void schedule_block_downloads(Node& node);
// The ids of the peers holding at least one request older than STALL_SECONDS.
// Requires: in_flight_mutex held.
std::unordered_set<std::uint64_t> stalled_peer_ids(const InFlightMap& in_flight);

}  // namespace klov
