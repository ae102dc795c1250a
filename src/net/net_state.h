// The network part of the Node: every table the peer-to-peer threads share, each behind
// its own mutex or as an atomic, and the local nonce. The tables keyed by what peers
// choose (block ids, txids, addresses) hash with the per-process key.
//
// Lock order inside the network (the Node's own order is in service/node.h): chain,
// then tx_requests, then rejected_txs, then a peer's own lock; a peer's own lock, then
// bans; chain, then in_flight, then a peer's own lock. peers_mutex is held only to copy
// the handles or to insert or remove one, never while a peer's lock, in_flight or bans
// is taken.
// addresses_mutex and save_mutex are never held with another network lock, nor
// pool_answer_mutex with any other lock; serve_mutex only around the chain lock, which is
// taken inside it; buffer_relief_mutex only around a snapshot of the peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/address_table.h"
#include "net/outcome.h"
#include "net/peer.h"
#include "net/peer_info.h"
#include "net/tx_requests.h"
#include "ser/bytes.h"

namespace klov {

class Node;

// A block asked of one peer and not yet received.
struct InFlight {
  std::uint64_t peer_id = 0;
  std::chrono::steady_clock::time_point requested_at;
};
// Block id to its one request.
using InFlightMap = std::unordered_map<Hash32, InFlight>;

// Handles one framed message of a peer on that peer's reader thread; the reader adds up
// penalties and ends the connection on Disconnect.
using MessageHandler = Outcome (*)(Node& node, const PeerHandle& peer, std::string_view command,
                                   ByteView payload);

class NetState {
 public:
  // The peers of the command line (every addnode and connect value, in order, duplicates
  // kept) become the added nodes; every table starts empty, the first peer id is 1 and
  // the local nonce is 8 random bytes. Cannot fail.
  NetState(std::vector<std::string> peers, bool connect_only);
  NetState(const NetState&) = delete;
  NetState& operator=(const NetState&) = delete;

  std::vector<std::string> added_nodes;  // guarded by added_mutex
  mutable std::mutex added_mutex;

  std::unordered_map<std::uint64_t, PeerHandle> peers;  // by peer id; guarded by peers_mutex
  mutable std::mutex peers_mutex;

  InFlightMap in_flight;  // guarded by in_flight_mutex
  mutable std::mutex in_flight_mutex;

  TxRequests tx_requests;  // guarded by tx_requests_mutex
  mutable std::mutex tx_requests_mutex;

  // The txids and wtxids of transactions the pool refused (Rejected, ParentUnknown) since
  // the last tip: the txids for announcements, the wtxids for the transactions themselves.
  std::unordered_set<Hash32> rejected_txs;  // guarded by rejected_txs_mutex
  mutable std::mutex rejected_txs_mutex;

  // The last answer to a "mempool": the pool's txids in answer order, good while the
  // pool's stamp is the one it was ordered at. Held alone, only to copy or replace it.
  struct PoolAnswer {
    std::uint64_t stamp = 0;
    std::shared_ptr<const std::vector<Hash32>> txids;
  };
  PoolAnswer pool_answer;  // guarded by pool_answer_mutex
  mutable std::mutex pool_answer_mutex;

  AddressTable addresses;  // at most MAX_ADDRESSES; guarded by addresses_mutex
  mutable std::mutex addresses_mutex;

  BanMap bans;  // no size limit of its own; guarded by bans_mutex
  mutable std::mutex bans_mutex;

  std::atomic<std::uint64_t> pending_connects{0};  // outbound attempts under way
  std::atomic<std::uint64_t> next_peer_id{1};
  const std::uint64_t local_nonce;       // sent in every "version"
  std::atomic<std::uint16_t> listen_port{0};  // 0 while nothing listens
  std::atomic<bool> want_mempool{false};
  const bool connect_only;

  // Held by save_peers for the whole write, so that two saves never share peers.tmp.
  std::mutex save_mutex;

  // Held by a reader around its chain-lock read of one "getdata" entry, and around
  // nothing else: however many peers ask at once, one of them waits for the chain lock.
  std::mutex serve_mutex;

  // Bytes all peers' channels and payloads hold (net/buffer_budget.h); one pass at a time
  // shuts the heaviest down when it passes the bound.
  std::atomic<std::uint64_t> buffered_bytes{0};
  std::mutex buffer_relief_mutex;

  // Inbound connections from their admission until both their threads have ended, so
  // that departed ones still winding down count against new arrivals. Shared with the
  // threads, which may end after the NetState.
  const std::shared_ptr<std::atomic<std::size_t>> inbound_sessions =
      std::make_shared<std::atomic<std::size_t>>(0);

  // What each peer's reader calls for every message; set before the first peer is added.
  // Until one is set a peer's first message ends its connection.
  std::atomic<MessageHandler> handler{nullptr};
};

// Appends the text to the added nodes unless the same bytes are there already. Takes
// added_mutex.
void add_node(NetState& net, const std::string& text);

}  // namespace klov
