// The network's housekeeping thread. About four times a second a tick pings the ready
// peers and drops those that never finish their handshake, stop answering pings or sit
// on block requests; lets the block download run; forgets transaction requests and asks
// for memory pools; redials the added nodes; looks up the DNS seeds while the node knows
// too few addresses; keeps eight outbound connections; and once a minute saves
// peers.json, expires bans and asks a random ready peer for headers.
//
// A tick takes one lock at a time and never waits on the network: frames are queued
// without waiting, and every connect and host name lookup runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "net/added_nodes.h"
#include "net/peer.h"
#include "service/node.h"

namespace klov {

inline constexpr std::chrono::milliseconds TICK_SLEEP{250};
inline constexpr std::chrono::seconds FIRST_PING_AFTER{2};
inline constexpr std::chrono::seconds PING_INTERVAL{60};
inline constexpr std::chrono::seconds PING_ANSWER_LIMIT{180};
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{20};
inline constexpr std::chrono::seconds TX_REQUEST_EXPIRY{5};
// Expired transaction requests ask for the peers' pools at most this often: a peer that
// announces what it never delivers must not make us ask everybody for everything.
inline constexpr std::chrono::seconds EXPIRED_REQUEST_MEMPOOL_INTERVAL{60};
inline constexpr std::chrono::seconds ADDED_NODE_INTERVAL{5};
inline constexpr std::chrono::seconds SEED_INTERVAL_ALONE{60};
inline constexpr std::chrono::seconds SEED_INTERVAL{600};
// With peers, seeds are looked up only while the table holds fewer addresses than this.
inline constexpr std::size_t SEED_TABLE_LOW = 8;
inline constexpr std::size_t OUTBOUND_TARGET = 8;
inline constexpr std::chrono::seconds MINUTE_WORK_INTERVAL{60};

// The state of the maintenance thread: its clocks and what it still owes. Every interval
// is strict (due at the first tick at which more than it has passed), except the first
// ping, which is due once a peer has been connected 2 s.
class Maintenance {
 public:
  using Clock = std::chrono::steady_clock;

  // The minute clock starts at `start`; the added-node and seed clocks start unset.
  Maintenance(Node& node, Clock::time_point start);

  // One tick at the instant `now`, over one snapshot of the peers, in this order: pings
  // and the handshake limit; stalled block requests; schedule_block_downloads;
  // transaction-request expiry; the "mempool" round; added nodes; unless connect_only,
  // a seed pass (only on a network that has seeds) and one outbound attempt when fewer
  // than 8 outbound peers and attempts are under way; the minute's work. Requires: no
  // lock held; the node was made by Node::start.
  void tick(Clock::time_point now);

  Clock::time_point minute_clock() const { return minute_clock_; }
  std::optional<Clock::time_point> added_node_clock() const { return added_node_clock_; }
  std::optional<Clock::time_point> seed_clock() const { return seed_clock_; }

 private:
  void pings_and_handshakes(const std::vector<PeerHandle>& peers, Clock::time_point now);
  void drop_stalled(const std::vector<PeerHandle>& peers);
  void expire_tx_requests(Clock::time_point now);
  void mempool_round(const std::vector<PeerHandle>& peers, Clock::time_point now);
  void seed_pass(const std::vector<PeerHandle>& peers, Clock::time_point now);
  void fill_outbound_slot(const std::vector<PeerHandle>& peers);
  void minute_work(const std::vector<PeerHandle>& peers);

  Node& node_;
  Clock::time_point minute_clock_;
  std::optional<Clock::time_point> added_node_clock_;
  std::optional<Clock::time_point> seed_clock_;
  // Transaction requests expired since the last "mempool" round, and when the last round
  // went out: the expired requests' round waits for EXPIRED_REQUEST_MEMPOOL_INTERVAL.
  bool requests_expired_ = false;
  std::optional<Clock::time_point> last_mempool_round_;
  std::shared_ptr<HostLookups> lookups_ = std::make_shared<HostLookups>();
};

// The thread body: a tick every 250 ms until the stop flag is seen, then save_peers and
// disconnect_all (Node::shutdown does both too; either order of the two is safe).
void net_maintenance(NodeHandle node);

}  // namespace klov
