// Transaction relay: which inventory each peer is known to have, announcing one
// transaction to the ready peers, and inventory lists cut into "inv" messages. relay_tx
// itself is declared in net/network.h, where the node finds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "mempool/mempool.h"
#include "net/peer.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// A peer's known set is emptied before an insertion when it holds more than this.
inline constexpr std::size_t KNOWN_INV_LIMIT = 20'000;
// Refused txids are remembered only while fewer than this many are.
inline constexpr std::size_t MAX_REJECTED_TXS = 50'000;
// A txid asked for this long ago may be asked for again.
inline constexpr std::chrono::seconds TX_REREQUEST_SECONDS{30};
// A peer's "mempool" is answered at most once per this interval ...
inline constexpr std::chrono::milliseconds MEMPOOL_INTERVAL{200};
// ... with at most this many txids.
inline constexpr std::size_t MAX_MEMPOOL_ANSWER = 20'000;

// Records that the peer has the hash; gives whether it was new to the peer. Takes the
// peer's lock.
bool mark_known(Peer& peer, const Hash32& hash);

// Sends the txids to the peer in list order as "inv" messages of at most `batch` kind-1
// entries each. Requires: batch > 0; no lock held.
void send_inv_batches(std::span<const Hash32> txids, std::size_t batch, Peer& peer,
                      const Node& node);

}  // namespace klov
