#include "net/buffer_budget.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/net_state.h"
#include "net/peer_set.h"

namespace klov {
namespace {

void make_room(NetState& net) {
  // One pass at a time is enough: a second finds the first's work done.
  std::unique_lock pass(net.buffer_relief_mutex, std::try_to_lock);
  if (!pass) return;
  std::vector<std::pair<std::uint64_t, PeerHandle>> live;
  std::uint64_t held = 0;
  for (PeerHandle& p : snapshot_peers(net)) {
    if (!p->alive) continue;  // already on its way out; its buffers go with it
    const std::uint64_t b = p->buffered.load();
    held += b;
    live.emplace_back(b, std::move(p));
  }
  std::ranges::sort(live, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [bytes, p] : live) {
    if (held <= MAX_BUFFERED_BYTES) break;
    shutdown_socket(*p);
    held -= bytes;
  }
}

}  // namespace

void hold_buffer(Peer& peer, std::uint64_t bytes) {
  peer.buffered.fetch_add(bytes);
  if (!peer.net) return;
  if (peer.net->buffered_bytes.fetch_add(bytes) + bytes > MAX_BUFFERED_BYTES) make_room(*peer.net);
}

void release_buffer(Peer& peer, std::uint64_t bytes) {
  if (bytes == 0) return;
  peer.buffered.fetch_sub(bytes);
  if (peer.net) peer.net->buffered_bytes.fetch_sub(bytes);
}

}  // namespace klov
