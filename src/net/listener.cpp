#include "net/listener.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "net/peer_set.h"
#include "net/session.h"

namespace klov {
namespace {

bool banned(NetState& net, const IpAddress& ip) {
  std::lock_guard lock(net.bans_mutex);
  const auto it = net.bans.find(ip);
  return it != net.bans.end() && it->second > unix_now();
}

// The newest peer of the most crowded address group, when that group holds two or more.
PeerHandle eviction_candidate(const std::vector<PeerHandle>& inbound) {
  struct Group {
    std::size_t size = 0;
    PeerHandle newest;
  };
  std::unordered_map<NetGroup, Group> groups;
  for (const PeerHandle& p : inbound) {
    Group& g = groups[network_group(p->addr.ip)];
    ++g.size;
    if (!g.newest || p->id > g.newest->id) g.newest = p;
  }
  const Group* largest = nullptr;
  for (const auto& [key, g] : groups)
    if (!largest || g.size >= largest->size) largest = &g;
  if (!largest || largest->size < 2) return nullptr;
  return largest->newest;
}

}  // namespace

bool admit_inbound(NetState& net, const SocketAddress& addr) {
  if (net.inbound_sessions->load() >= MAX_INBOUND_SESSIONS) return false;
  const std::vector<PeerHandle> inbound = inbound_peers(snapshot_peers(net));
  const auto same_ip = static_cast<std::size_t>(std::count_if(
      inbound.begin(), inbound.end(), [&](const PeerHandle& p) { return p->addr.ip == addr.ip; }));
  if (banned(net, addr.ip)) return false;
  if (same_ip >= MAX_SAME_IP && !addr.ip.is_loopback()) return false;
  if (inbound.size() < MAX_INBOUND) return true;

  // One address group cannot fill every inbound slot: a newcomer takes the place of the
  // newest peer of the largest group, and is turned away when no group has two.
  const PeerHandle victim = eviction_candidate(inbound);
  if (!victim) return false;
  shutdown_socket(*victim);
  std::lock_guard lock(net.peers_mutex);
  net.peers.erase(victim->id);
  return true;
}

void accept_inbound(NodeHandle node, Socket listener) {
  for (;;) {
    auto accepted = accept_connection(listener);
    if (node->stop) return;  // the connection and the listener close with their handles
    if (!accepted) {
      std::this_thread::sleep_for(ACCEPT_FAILURE_PAUSE);
      continue;
    }
    if (!*accepted) continue;  // interrupted: nothing was taken
    Socket connection = std::move(**accepted);
    // A mapped address comes back as IPv4, so it meets the same bans and limits.
    const auto remote = remote_address(connection);
    if (!remote || !admit_inbound(node->net, *remote)) continue;
    add_peer(*node, std::move(connection), *remote, true);
  }
}

}  // namespace klov
