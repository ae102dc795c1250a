// The transactions asked of peers with "getdata" and not yet received: by txid, when and
// of which peer each was asked, and how many each peer has outstanding, so that no one
// peer's announcements can take the whole table. Lives in NetState behind
// tx_requests_mutex; every member expects the caller to hold it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "ser/bytes.h"

namespace klov {

// Transactions are asked for only while fewer than this many requests are outstanding ...
inline constexpr std::size_t MAX_TX_REQUESTS = 50'000;
// ... and not of a peer that already has this many of them.
inline constexpr std::size_t MAX_TX_REQUESTS_PER_PEER = 5'000;

struct TxRequest {
  std::chrono::steady_clock::time_point asked_at;
  std::uint64_t peer_id = 0;
};

class TxRequests {
 public:
  using Clock = std::chrono::steady_clock;

  std::size_t size() const { return by_txid_.size(); }
  bool empty() const { return by_txid_.empty(); }
  bool contains(const Hash32& txid) const { return by_txid_.contains(txid); }
  // The request for the txid, if one is outstanding.
  const TxRequest* find(const Hash32& txid) const;
  // How many of the outstanding requests were made of the peer.
  std::size_t outstanding(std::uint64_t peer_id) const;

  // Records the txid as asked of the peer at `at`, replacing an earlier request for it.
  void ask(const Hash32& txid, std::uint64_t peer_id, Clock::time_point at);
  // Forgets the request for the txid (it arrived); gives whether there was one.
  bool erase(const Hash32& txid);
  // Forgets every request made `age` or longer before `now`; gives how many.
  std::size_t expire(Clock::time_point now, Clock::duration age);
  // The peer has left: its share is free. Its requests stay until answered or expired,
  // so that their expiry still asks the others for their pools.
  void peer_left(std::uint64_t peer_id);
  // Forgets every request and every share.
  void clear() {
    by_txid_.clear();
    per_peer_.clear();
  }

 private:
  void release(std::uint64_t peer_id);

  // Keyed hashing: peers choose the txids.
  std::unordered_map<Hash32, TxRequest> by_txid_;
  // Peer ids are ours, handed out in turn; a peer with none outstanding is absent.
  std::unordered_map<std::uint64_t, std::size_t> per_peer_;
};

}  // namespace klov
