/*
 * Drives header synchronisation with one peer and tells ready peers of a new tip. A batch goes to
 * the chain first, and its result decides what follows: an accepted one updates the peer's state
 * and leads to requests for blocks, one without a known parent leads to another locator, and an
 * invalid one to a penalty. Chain, peer and in-flight state have separate locks, released before a
 * frame is queued.
 */
#include "net/header_sync.h"

#include <mutex>
#include <vector>

#include "net/block_download.h"
#include "net/network.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "service/node.h"

namespace klov {

void send_getheaders(Node& node, const PeerHandle& peer, const std::optional<Hash32>& first) {
  std::vector<Hash32> locator;
  {
    std::lock_guard lock(node.chain_mutex);
    locator = node.chain.locator();
  }
  // The front entry is the preferred starting point, so a peer that knows this header can continue
  // right after it.
  if (first) locator.insert(locator.begin(), *first);
  queue_frame(*peer, frame_message(node.params.message_start, "getheaders", encode_getheaders(locator)));
}

namespace {

// The unconnecting batch's count goes up; the first 20 in a row ask again.
Outcome unconnecting_batch(Node& node, const PeerHandle& peer) {
  std::uint32_t before;
  {
    std::lock_guard lock(peer->mutex);
    // The count before this batch is what gets tested: 0 to 19 ask again, and the 21st batch in a
    // row sees 20 and is penalised.
    before = peer->state.unconnecting_headers++;
  }
  if (before >= MAX_UNCONNECTING_HEADERS) return Penalty{"headers never connect", 100};
  send_getheaders(node, peer, std::nullopt);
  return Outcome::ok();
}

Outcome accepted_batch(Node& node, const PeerHandle& peer, std::span<const BlockHeader> headers) {
  const Hash32 last = headers.back().hash();
  std::uint32_t height = 0;
  {
    std::lock_guard lock(node.chain_mutex);
    if (const IndexEntry* e = node.chain.entry(last)) height = e->height;
  }
  {
    std::lock_guard lock(peer->mutex);
    peer->state.unconnecting_headers = 0;
    // A batch of older headers must not lower a height the peer has already shown; an entry not
    // found leaves it unchanged as well.
    peer->state.height = std::max(peer->state.height, height);
  }
  if (headers.size() == MAX_HEADERS) send_getheaders(node, peer, last);

  std::vector<Hash32> missing;
  {
    // Held over the in-flight test, as in a scheduling pass: no block is asked for twice.
    std::lock_guard lock(node.chain_mutex);
    missing = node.chain.missing_blocks(last);
    if (!missing.empty()) {
      std::lock_guard in_flight_lock(node.net.in_flight_mutex);
      missing = drop_in_flight_hashes(missing, node.net.in_flight);
      // Marked before the request is queued and while both locks are held, so the scheduling pass
      // below already finds these blocks taken.
      mark_in_flight(missing, *peer, node.net.in_flight);
    }
  }
  if (!missing.empty())
    queue_frame(*peer, frame_message(node.params.message_start, "getdata", encode_inv(INV_BLOCK, missing)));
  schedule_block_downloads(node);
  return Outcome::ok();
}

}  // namespace

Outcome process_headers(Node& node, const PeerHandle& peer, std::span<const BlockHeader> headers) {
  if (headers.empty()) return Outcome::ok();
  const ChainResult<void> submitted = node.submit_headers(headers);
  if (submitted) return accepted_batch(node, peer, headers);
  const ChainError& error = submitted.error();
  switch (error.kind()) {
    case ChainError::Kind::Invalid:
      return Penalty{error.text(), 100};
    case ChainError::Kind::ParentUnknown:
      return unconnecting_batch(node, peer);
    case ChainError::Kind::Database:
      node.report_storage_problem(error.text());
      return Outcome::disconnect();
    case ChainError::Kind::Rejected:
    case ChainError::Kind::MissingInputs:
    case ChainError::Kind::AlreadyKnown:
      break;
  }
  return Outcome::ok();
}

void announce_tip(Node& node) {
  BlockHeader tip;
  {
    std::lock_guard lock(node.chain_mutex);
    if (!node.chain.is_synced()) return;
    tip = node.chain.tip_entry().header;
  }
  {
    std::lock_guard lock(node.net.rejected_txs_mutex);
    // A transaction refused under the old tip may be acceptable under the new one, so earlier
    // refusals are forgotten.
    node.net.rejected_txs.clear();
  }
  const Frame frame =
      frame_message(node.params.message_start, "headers", encode_headers(std::span(&tip, 1)));
  for (const PeerHandle& peer : snapshot_peers(node.net))
    if (peer->is_ready()) queue_frame(*peer, frame);
}

}  // namespace klov
