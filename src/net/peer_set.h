// Operations over the set of connected peers. Each starts from a snapshot: the peer map
// is locked only to copy the handles, and each peer's own lock is taken afterwards, one
// at a time. A peer is ready when its "version" and a following "verack" have both come.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "net/net_state.h"
#include "net/peer.h"
#include "net/peer_info.h"

namespace klov {

// The handles of every connected peer, in the map's (arbitrary) order. Takes
// peers_mutex.
std::vector<PeerHandle> snapshot_peers(const NetState& net);

// The ready peers of the list in its order; each tested under its own lock.
std::vector<PeerHandle> ready_peers(std::vector<PeerHandle> peers);
// The inbound peers of the list in its order (a fixed field: no lock).
std::vector<PeerHandle> inbound_peers(std::vector<PeerHandle> peers);
// (peer id, best height) of each peer, read under its own lock.
std::vector<std::pair<std::uint64_t, std::uint32_t>> peer_heights(const std::vector<PeerHandle>& peers);

// The number of ready peers. Requires: no lock but the chain lock held.
std::uint64_t connection_count(const NetState& net);
// One snapshot per ready peer, oldest connection first. Requires: no peer lock held.
std::vector<PeerInfo> peer_infos(const NetState& net);
// Shuts every connected peer down; each leaves the map when its reader ends.
void disconnect_all(NetState& net);

}  // namespace klov
