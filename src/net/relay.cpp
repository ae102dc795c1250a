/*
 * Announces transactions to peers as "inv" messages. relay_tx encodes its frame once for all ready
 * peers, and mark_known releases the peer's lock before the frame is queued, as queue_frame
 * requires.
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
  // Tested before inserting, so the set can reach 20,001 hashes; after clearing, old hashes count
  // as new again.
  if (peer.state.known.size() > KNOWN_INV_LIMIT) peer.state.known.clear();
  return peer.state.known.insert(hash).second;
}

void relay_tx(Node& node, const Hash32& txid, bool force) {
  const Frame frame =
      frame_message(node.params.message_start, "inv", encode_inv(INV_TX, std::span(&txid, 1)));
  for (const PeerHandle& peer : snapshot_peers(node.net)) {
    if (!peer->is_ready()) continue;
    // Done even when forced, so that the hash is recorded either way.
    const bool fresh = mark_known(*peer, txid);
    if (fresh || force) queue_frame(*peer, frame);
  }
}

void send_inv_batches(std::span<const Hash32> txids, std::size_t batch, Peer& peer,
                      const Node& node) {
  assert(batch > 0);
  for (std::size_t at = 0; at < txids.size(); at += batch) {
    // The last batch may be shorter: 2,500 txids at 1,000 go as 1,000, 1,000 and 500.
    const std::size_t n = std::min(batch, txids.size() - at);
    send_message(peer, node, "inv", encode_inv(INV_TX, txids.subspan(at, n)));
  }
}

}  // namespace klov
