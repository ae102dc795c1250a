// Block download: spreading the missing blocks of the best header chain over the ready
// peers, the bookkeeping of NetState::in_flight (a block is asked of one peer at a
// time), and finding the peers that hold a request too long.
//
// An entry lives from its request until the chain has stored or refused the block that
// peer delivered, the peer answers "notfound", or the peer leaves (PeerGuard). A peer
// that leaves while a pass is under way could otherwise be handed requests nobody
// removes, so a pass assigns nothing to a peer that is no longer alive and drops entries
// of peers that left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/chain.h"
#include "net/net_state.h"
#include "net/peer.h"

namespace klov {

class Node;

// A peer that delivered none of its requested blocks for longer than this is dropped.
inline constexpr std::chrono::seconds STALL_SECONDS{120};
// Heights of the best header chain looked at per pass, from where it leaves the active
// chain.
inline constexpr std::size_t BLOCK_WINDOW = 256;
// The scheduler gives a peer holding this many requests no new one.
inline constexpr std::size_t MAX_BLOCKS_PER_PEER = 16;

struct MissingBlock {
  std::uint32_t height = 0;
  Hash32 hash;
  friend bool operator==(const MissingBlock&, const MissingBlock&) = default;
};

// (peer id, the peer's best height), as peer_heights gives them.
using PeerHeight = std::pair<std::uint64_t, std::uint32_t>;
// Requests held, by peer id; a peer holding none is absent.
using InFlightCounts = std::unordered_map<std::uint64_t, std::size_t>;

// The blocks without stored data among the first BLOCK_WINDOW heights of the best
// header chain above the last height on which it agrees with the active chain, in
// ascending height. Stored blocks inside the window do not widen it. Requires: the chain
// lock held.
std::vector<MissingBlock> missing_block_window(const Chain& chain);

// Among the candidates whose best height reaches `height` and who hold fewer than
// MAX_BLOCKS_PER_PEER requests, the one holding fewest; of equal counts the first in
// candidate order. None when no candidate qualifies.
std::optional<std::uint64_t> fewest_in_flight_peer(std::span<const PeerHeight> candidates,
                                                   const InFlightCounts& counts,
                                                   std::uint32_t height);

// Asks the ready peers for the missing blocks of the window: each block not yet in
// flight goes to fewest_in_flight_peer, each peer gets its new requests in one
// "getdata". Takes and releases every lock itself: the chain lock for the whole pass,
// inside it the peer map alone, each peer's lock alone, then in_flight with each peer's
// lock inside it; nothing is queued under a lock. With nothing missing only the chain
// lock is taken. Requires: no lock held.
void schedule_block_downloads(Node& node);

// The ids of the peers holding at least one request older than STALL_SECONDS (exactly
// 120 s is not stalled). Requires: in_flight_mutex held.
std::unordered_set<std::uint64_t> stalled_peer_ids(const InFlightMap& in_flight);

// The hashes that are in flight for no peer, in their order. Requires: in_flight_mutex
// held.
std::vector<Hash32> drop_in_flight_hashes(std::span<const Hash32> hashes,
                                          const InFlightMap& in_flight);
// Enters each hash as asked of the peer now. Requires: in_flight_mutex held, none of the
// hashes in flight.
void mark_in_flight(std::span<const Hash32> hashes, const Peer& peer, InFlightMap& in_flight);
// Restarts the stall clock of every request the peer holds: it just delivered.
// Requires: in_flight_mutex held.
void touch_peer_requests(InFlightMap& in_flight, std::uint64_t peer_id);

// Removes the requests of peers that have left: those whose peer id is not among
// `listed` (the ids of a peer-map snapshot) and that were made before `listed_at`, a
// moment taken before that snapshot. A peer missing from the snapshot either left
// before it or joined after it, and a peer that joined after it can only hold requests
// made later, so only departed peers lose entries. Gives how many were removed.
// Requires: in_flight_mutex held.
std::size_t drop_departed_requests(InFlightMap& in_flight,
                                   const std::unordered_set<std::uint64_t>& listed,
                                   std::chrono::steady_clock::time_point listed_at);

}  // namespace klov
