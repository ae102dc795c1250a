// Serving blocks and headers, and taking them in.
#include <mutex>
#include <optional>
#include <vector>

#include "net/block_download.h"
#include "net/header_sync.h"
#include "net/message_commands.h"
#include "net/payloads.h"
#include "service/node.h"

namespace klov {

Outcome handle_getdata(Node& node, const PeerHandle& peer, ByteView payload) {
  auto items = decode_inv(payload);
  if (!items) return items.error();
  // Which of the asked blocks are stored at all, for the whole request in one pass and
  // without waiting a turn behind the readers of stored blocks: the filter turns most ids
  // we never had away without the chain lock, the others are looked up in the index under
  // it at once. An id we do not have costs no read and no place in the serving queue.
  std::vector<bool> stored(items->size(), false);
  bool maybe = false;
  for (std::size_t i = 0; i < items->size(); ++i)
    if ((*items)[i].kind == INV_BLOCK && node.chain.stored_blocks->may_hold((*items)[i].hash))
      stored[i] = maybe = true;
  if (maybe) {
    std::lock_guard lock(node.chain_mutex);
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (!stored[i]) continue;
      const IndexEntry* e = node.chain.entry((*items)[i].hash);
      stored[i] = e && (e->flags & FLAG_DATA);
    }
  }
  std::vector<Hash32> not_stored;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const InvItem& item = (*items)[i];
    // A peer that asks faster than it reads is slowed down entry by entry.
    if (Outcome drained = wait_send_queue(node, *peer); !drained.is_ok()) return drained;
    // Readers take turns at reading (serve_mutex): a hundred peers asking at once would
    // otherwise all wait on the chain lock, and the RPC, the window and arriving blocks
    // behind every one of them.
    if (item.kind == INV_BLOCK) {
      std::optional<Bytes> bytes;
      if (stored[i]) {
        std::lock_guard serve(node.net.serve_mutex);
        std::lock_guard lock(node.chain_mutex);
        // Only the copy is made under the lock; the check follows after it.
        if (auto read = node.chain.read_block_row(item.hash); read && *read) bytes = std::move(**read);
      }
      // A store error or a damaged row is answered like a block we do not have.
      if (bytes && !decode_stored_block(item.hash, *bytes)) bytes.reset();
      if (bytes) send_message(*peer, node, "block", *bytes);
      else not_stored.push_back(item.hash);
    } else if (item.kind == INV_TX) {
      std::optional<Bytes> bytes;
      {
        std::lock_guard serve(node.net.serve_mutex);
        std::lock_guard lock(node.chain_mutex);
        if (const MempoolEntry* e = node.chain.mempool.get(item.hash)) bytes = e->tx.encode_full();
      }
      if (bytes) send_message(*peer, node, "tx", *bytes);
    }
  }
  if (!not_stored.empty()) send_message(*peer, node, "notfound", encode_inv(INV_BLOCK, not_stored));
  return Outcome::ok();
}

Outcome handle_notfound(Node& node, const PeerHandle& peer, ByteView payload) {
  auto items = decode_inv(payload);
  if (!items) return items.error();
  std::lock_guard lock(node.net.in_flight_mutex);
  for (const InvItem& item : *items) {
    const auto it = node.net.in_flight.find(item.hash);
    if (it == node.net.in_flight.end() || it->second.peer_id != peer->id) continue;
    node.net.in_flight.erase(it);
    // The peer lacks what it claimed: it gets nothing more until its next batch of
    // headers raises its height again.
    std::lock_guard peer_lock(peer->mutex);
    peer->state.height = 0;
  }
  return Outcome::ok();
}

namespace {

// A block nobody asked this peer for, whose parent the header index lacks: all it can
// lead to is "getheaders", so its transactions are never built.
bool unrequested_without_parent(Node& node, const Peer& peer, const BlockHeader& header) {
  {
    std::lock_guard lock(node.net.in_flight_mutex);
    const auto it = node.net.in_flight.find(header.hash());
    if (it != node.net.in_flight.end() && it->second.peer_id == peer.id) return false;
  }
  std::lock_guard lock(node.chain_mutex);
  return node.chain.entry(header.previous) == nullptr;
}

}  // namespace

Outcome handle_block(Node& node, const PeerHandle& peer, ByteView payload) {
  // The whole encoding is checked before the block is built, at several times its size:
  // a malformed block is refused, and one that goes nowhere is answered, for nothing.
  auto header = check_block_encoding(payload);
  if (!header) return decode_penalty(header.error());
  if (unrequested_without_parent(node, *peer, *header)) {
    send_getheaders(node, peer, std::nullopt);
    schedule_block_downloads(node);
    return Outcome::ok();
  }
  auto block = decode_block_message(payload);
  if (!block) return block.error();
  const Hash32 id = block->header.hash();
  bool requested = false;
  {
    std::lock_guard lock(node.net.in_flight_mutex);
    const auto it = node.net.in_flight.find(id);
    if (it != node.net.in_flight.end() && it->second.peer_id == peer->id) {
      // The request stays in flight until the chain has stored or refused the block: a
      // scheduling pass in between would find it neither stored nor asked for and ask
      // another peer. Its stall clock restarts with the sender's others, so the time the
      // chain takes counts against nobody.
      touch_peer_requests(node.net.in_flight, peer->id);
      requested = true;
    }
  }
  const ChainResult<void> submitted = node.submit_block(*block, requested);
  if (requested) {
    // Stored, or refused (an unknown parent too): either way the slot is free now.
    std::lock_guard lock(node.net.in_flight_mutex);
    const auto it = node.net.in_flight.find(id);
    if (it != node.net.in_flight.end() && it->second.peer_id == peer->id)
      node.net.in_flight.erase(it);
  }
  if (!submitted) {
    const ChainError& error = submitted.error();
    switch (error.kind()) {
      case ChainError::Kind::Invalid:
        return Penalty{error.text(), 100};
      case ChainError::Kind::ParentUnknown:
        send_getheaders(node, peer, std::nullopt);
        break;
      case ChainError::Kind::Database:
        node.report_storage_problem(error.text());
        break;
      case ChainError::Kind::Rejected:
      case ChainError::Kind::MissingInputs:
      case ChainError::Kind::AlreadyKnown:
        break;
    }
  }
  schedule_block_downloads(node);
  return Outcome::ok();
}

Outcome handle_headers(Node& node, const PeerHandle& peer, ByteView payload) {
  auto headers = decode_headers(payload);
  if (!headers) return headers.error();
  return process_headers(node, peer, *headers);
}

Outcome handle_getheaders(Node& node, const PeerHandle& peer, ByteView payload) {
  auto locator = decode_getheaders(payload);
  if (!locator) return locator.error();
  std::vector<BlockHeader> headers;
  {
    std::lock_guard lock(node.chain_mutex);
    headers = node.chain.headers_after_locator(*locator, MAX_HEADERS);
  }
  if (!headers.empty()) send_message(*peer, node, "headers", encode_headers(headers));
  return Outcome::ok();
}

}  // namespace klov
