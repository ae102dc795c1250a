/*
 * Announces transactions to peers and orders the pool for such announcements. relay_tx goes
 * through a snapshot of the peers and uses each one's known set to avoid repeats, while
 * send_inv_batches sends to a single peer without consulting that set.
 */
#include "net/relay.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>

#include "net/network.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "service/node.h"

namespace klov {

bool mark_known(Peer& peer, const Hash32& hash) {
  std::lock_guard lock(peer.mutex);
  // The set may reach 20,001 hashes; the next call empties it, after which hashes the peer already
  // has count as new again.
  if (peer.state.known.size() > KNOWN_INV_LIMIT) peer.state.known.clear();
  return peer.state.known.insert(hash).second;
}

void relay_tx(Node& node, const Hash32& txid, bool force) {
  const Frame frame =
      frame_message(node.params.message_start, "inv", encode_inv(INV_TX, std::span(&txid, 1)));
  for (const PeerHandle& peer : snapshot_peers(node.net)) {
    if (!peer->is_ready()) continue;
    // Called before force is looked at, so a forced announcement is recorded too. The peer's lock
    // is released on return, as queue_frame requires.
    const bool fresh = mark_known(*peer, txid);
    if (fresh || force) queue_frame(*peer, frame);
  }
}

void send_inv_batches(std::span<const Hash32> txids, std::size_t batch, Peer& peer,
                      const Node& node) {
  assert(batch > 0);
  // 2,500 txids with a batch of 1,000 go out as 1,000, 1,000 and 500; an empty list sends nothing.
  // A batch of 0 would never advance.
  for (std::size_t at = 0; at < txids.size(); at += batch) {
    const std::size_t n = std::min(batch, txids.size() - at);
    send_message(peer, node, "inv", encode_inv(INV_TX, txids.subspan(at, n)));
  }
}

std::vector<Hash32> mempool_by_ancestors(const Mempool& pool, std::size_t limit) {
  std::vector<std::pair<std::size_t, Hash32>> order;
  order.reserve(pool.size());
  // A child has all its parent's ancestors and the parent besides, so its count is higher and it
  // sorts later.
  for (const auto& [txid, entry] : pool.entries) order.emplace_back(pool.ancestors(entry.tx).size(), txid);
  const std::size_t kept = std::min(limit, order.size());
  // Only the kept front needs to be in order. Pairs compare by count first and then by txid, which
  // makes the result independent of the pool's own order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end());
  std::vector<Hash32> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(order[i].second);
  return out;
}

}  // namespace klov
