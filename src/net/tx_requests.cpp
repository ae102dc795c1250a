/*
 * Keeps two tables in step: a request entered in by_txid_ adds one to its peer's count in
 * per_peer_, and ask, erase and expire give it back through release. After peer_left the requests
 * stay without a count, so the counts can sum to less than size().
 */
#include "net/tx_requests.h"

namespace klov {

const TxRequest* TxRequests::find(const Hash32& txid) const {
  const auto it = by_txid_.find(txid);
  return it == by_txid_.end() ? nullptr : &it->second;
}

std::size_t TxRequests::outstanding(std::uint64_t peer_id) const {
  const auto it = per_peer_.find(peer_id);
  return it == per_peer_.end() ? 0 : it->second;
}

void TxRequests::ask(const Hash32& txid, std::uint64_t peer_id, Clock::time_point at) {
  auto [it, inserted] = by_txid_.try_emplace(txid, TxRequest{at, peer_id});
  if (!inserted) {
    // The earlier peer gives its one back before the new count: a txid moved from peer 3 to peer 8
    // leaves 3 one lower, and asking the same peer again changes nothing.
    release(it->second.peer_id);
    it->second = TxRequest{at, peer_id};
  }
  ++per_peer_[peer_id];
}

bool TxRequests::erase(const Hash32& txid) {
  const auto it = by_txid_.find(txid);
  if (it == by_txid_.end()) return false;
  release(it->second.peer_id);
  by_txid_.erase(it);
  return true;
}

std::size_t TxRequests::expire(Clock::time_point now, Clock::duration age) {
  return std::erase_if(by_txid_, [&](const auto& entry) {
    if (now - entry.second.asked_at < age) return false;
    release(entry.second.peer_id);
    return true;
  });
}

void TxRequests::peer_left(std::uint64_t peer_id) { per_peer_.erase(peer_id); }

void TxRequests::release(std::uint64_t peer_id) {
  // A peer that has left has no count any more; its requests free nothing.
  const auto it = per_peer_.find(peer_id);
  if (it == per_peer_.end()) return;
  if (--it->second == 0) per_peer_.erase(it);
}

}  // namespace klov
