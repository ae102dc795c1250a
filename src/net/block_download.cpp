/*
 * Decides which missing blocks to request from which peer, and maintains the in-flight map that
 * keeps a block from being asked of two peers. A scheduling pass compares the best header chain
 * with the stored data, assigns blocks to the least loaded peers under the locks, and queues the
 * requests after releasing them. The smaller functions read or update the same map for callers
 * that already hold its lock.
 */
#include "net/block_download.h"

#include <algorithm>
#include <mutex>

#include "net/payloads.h"
#include "net/peer_set.h"
#include "service/node.h"

namespace klov {

std::vector<MissingBlock> missing_block_window(const Chain& chain) {
  const std::vector<Hash32>& active = chain.active;
  const std::vector<Hash32>& best = chain.best_headers;
  // `agree` is the number of shared leading heights, and so also the first height to examine. With
  // 100 active and 130 best entries that differ from height 98 on, it falls from 100 to 98 and the
  // window covers 98 to 129.
  std::size_t agree = std::min(active.size(), best.size());
  while (agree > 0 && active[agree - 1] != best[agree - 1]) --agree;

  std::vector<MissingBlock> out;
  const std::size_t end = std::min(best.size(), agree + BLOCK_WINDOW);
  for (std::size_t h = agree; h < end; ++h) {
    const IndexEntry* e = chain.entry(best[h]);
    // A block whose header is indexed but whose data flag is clear counts as missing, like one
    // with no entry.
    if (!e || !(e->flags & FLAG_DATA)) out.push_back({static_cast<std::uint32_t>(h), best[h]});
  }
  return out;
}

std::optional<std::uint64_t> fewest_in_flight_peer(std::span<const PeerHeight> candidates,
                                                   const InFlightCounts& counts,
                                                   std::uint32_t height) {
  std::optional<std::uint64_t> chosen;
  std::size_t chosen_count = 0;
  for (const auto& [id, best] : candidates) {
    const auto it = counts.find(id);
    const std::size_t count = it == counts.end() ? 0 : it->second;
    if (best < height || count >= MAX_BLOCKS_PER_PEER) continue;
    // The strict comparison keeps the earlier candidate on a tie: counts of 3, 1 and 1 choose the
    // second.
    if (!chosen || count < chosen_count) {
      chosen = id;
      chosen_count = count;
    }
  }
  return chosen;
}

std::unordered_set<std::uint64_t> stalled_peer_ids(const InFlightMap& in_flight) {
  const auto now = std::chrono::steady_clock::now();
  std::unordered_set<std::uint64_t> out;
  for (const auto& [hash, request] : in_flight) {
    // A request stamped at or after `now` counts as zero time old rather than negative.
    const auto elapsed = now > request.requested_at ? now - request.requested_at
                                                    : std::chrono::steady_clock::duration::zero();
    if (elapsed > STALL_SECONDS) out.insert(request.peer_id);
  }
  return out;
}

// The answer holds only while the lock does: a caller that goes on to mark_in_flight must keep it
// between the two, or another thread could claim a hash.
std::vector<Hash32> drop_in_flight_hashes(std::span<const Hash32> hashes,
                                          const InFlightMap& in_flight) {
  std::vector<Hash32> out;
  for (const Hash32& h : hashes)
    if (!in_flight.contains(h)) out.push_back(h);
  return out;
}

void mark_in_flight(std::span<const Hash32> hashes, const Peer& peer, InFlightMap& in_flight) {
  // Assignment would overwrite an existing entry and hand the block to this peer, hence the
  // requirement that no hash is in flight.
  for (const Hash32& h : hashes) in_flight[h] = InFlight{peer.id, std::chrono::steady_clock::now()};
}

void touch_peer_requests(InFlightMap& in_flight, std::uint64_t peer_id) {
  const auto now = std::chrono::steady_clock::now();
  // All the peer's requests are refreshed, not just the delivered one, so a peer working through a
  // long batch is not judged stalled by its last block.
  for (auto& [hash, request] : in_flight)
    if (request.peer_id == peer_id) request.requested_at = now;
}

std::size_t drop_departed_requests(InFlightMap& in_flight,
                                   const std::unordered_set<std::uint64_t>& listed,
                                   std::chrono::steady_clock::time_point listed_at) {
  return std::erase_if(in_flight, [&](const auto& entry) {
    // With a snapshot begun at second 10, an unlisted peer's request from second 5 goes, while one
    // made at second 12 by a peer that joined at 11 stays.
    return !listed.contains(entry.second.peer_id) && entry.second.requested_at < listed_at;
  });
}

void schedule_block_downloads(Node& node) {
  // The chain lock is held from the look at what is stored to the last assignment: a
  // request leaves in_flight only once its block is stored or refused, so each block of
  // the list is either still in flight or not yet stored when tested, and none is asked
  // for twice.
  std::unique_lock chain_lock(node.chain_mutex);
  const std::vector<MissingBlock> missing = missing_block_window(node.chain);
  if (missing.empty()) return;

  // Must be read before the snapshot; taken after it, a peer that joined in between could lose
  // fresh requests.
  const auto listed_at = std::chrono::steady_clock::now();
  std::vector<PeerHandle> peers = snapshot_peers(node.net);
  std::unordered_set<std::uint64_t> listed;
  // The ids are collected before ready_peers narrows the list, so a connected peer that is not
  // ready does not pass for a departed one.
  for (const PeerHandle& p : peers) listed.insert(p->id);
  peers = ready_peers(std::move(peers));

  std::unordered_map<std::uint64_t, std::vector<Hash32>> requests;
  {
    std::lock_guard lock(node.net.in_flight_mutex);
    InFlightMap& in_flight = node.net.in_flight;
    // Done before the counting and assigning, so blocks freed from departed peers can be given out
    // in this same pass.
    drop_departed_requests(in_flight, listed, listed_at);
    InFlightCounts counts;
    for (const auto& [hash, request] : in_flight) ++counts[request.peer_id];
    // A peer seen alive here lets go of its requests only after this lock is released
    // (PeerGuard clears `alive` before it takes the in-flight lock), so whatever it is
    // given here is removed when it leaves.
    std::vector<PeerHandle> alive;
    for (const PeerHandle& p : peers)
      if (p->alive) alive.push_back(p);
    const std::vector<PeerHeight> candidates = peer_heights(alive);
    for (const MissingBlock& block : missing) {
      if (in_flight.contains(block.hash)) continue;
      const auto chosen = fewest_in_flight_peer(candidates, counts, block.height);
      // An unassigned block gets no entry, so a later pass can try it again.
      if (!chosen) continue;
      // Counted at once, so the next block sees the new load: two idle peers that both reach the
      // heights receive blocks alternately, and neither exceeds 16 within the pass.
      ++counts[*chosen];
      in_flight.emplace(block.hash, InFlight{*chosen, std::chrono::steady_clock::now()});
      requests[*chosen].push_back(block.hash);
    }
  }
  // The in-flight entries are already recorded here, so a quick reply finds its request in the
  // map.
  chain_lock.unlock();

  for (const PeerHandle& p : peers) {
    const auto it = requests.find(p->id);
    if (it == requests.end()) continue;
    queue_frame(*p, frame_message(node.params.message_start, "getdata",
                                  encode_inv(INV_BLOCK, it->second)));
  }
}

}  // namespace klov
