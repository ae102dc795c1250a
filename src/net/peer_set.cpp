/*
 * Turns the peer map into lists, counts and summaries without holding the map's lock while a peer
 * is examined. The snapshot copies shared handles, so a peer that leaves the map meanwhile stays
 * valid for the caller, and the other functions filter or read that copy. Results can therefore be
 * slightly out of date, and values from different peers belong to different moments.
 */
#include "net/peer_set.h"

#include <algorithm>
#include <chrono>

namespace klov {

std::vector<PeerHandle> snapshot_peers(const NetState& net) {
  std::lock_guard lock(net.peers_mutex);
  std::vector<PeerHandle> out;
  out.reserve(net.peers.size());
  for (const auto& [id, peer] : net.peers) out.push_back(peer);
  return out;
}

std::vector<PeerHandle> ready_peers(std::vector<PeerHandle> peers) {
  std::erase_if(peers, [](const PeerHandle& p) { return !p->is_ready(); });
  return peers;
}

std::vector<PeerHandle> inbound_peers(std::vector<PeerHandle> peers) {
  std::erase_if(peers, [](const PeerHandle& p) { return !p->inbound; });
  return peers;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> peer_heights(const std::vector<PeerHandle>& peers) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  out.reserve(peers.size());
  for (const PeerHandle& p : peers) {
    std::lock_guard lock(p->mutex);
    out.emplace_back(p->id, p->state.height);
  }
  return out;
}

std::uint64_t connection_count(const NetState& net) {
  std::uint64_t count = 0;
  for (const PeerHandle& p : snapshot_peers(net))
    if (p->is_ready()) ++count;
  return count;
}

PeerInfo PeerInfo::from_peer(const Peer& peer) {
  std::lock_guard lock(peer.mutex);
  PeerInfo info;
  info.addr = peer.addr.to_string();
  info.inbound = peer.inbound;
  info.agent = peer.state.agent;
  info.height = peer.state.height;
  info.ping_ms = peer.state.ping_ms;
  const auto age = std::chrono::steady_clock::now() - peer.connected_at;
  // Whole seconds are cut, not rounded: 59.9 seconds gives 59. The floor at 0 keeps a negative age
  // from turning into a huge unsigned number.
  info.connected_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  return info;
}

std::vector<PeerInfo> peer_infos(const NetState& net) {
  std::vector<std::pair<std::uint64_t, PeerInfo>> found;
  for (const PeerHandle& p : ready_peers(snapshot_peers(net)))
    found.emplace_back(p->id, PeerInfo::from_peer(*p));
  // Ids are handed out in rising order, so sorting by id puts the oldest connection first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerInfo> out;
  out.reserve(found.size());
  for (auto& [id, info] : found) out.push_back(std::move(info));
  return out;
}

void disconnect_all(NetState& net) {
  // The map is left alone here: each peer's PeerGuard erases its entry under peers_mutex, which
  // the snapshot has already released.
  for (const PeerHandle& p : snapshot_peers(net)) shutdown_socket(*p);
}

}  // namespace klov
