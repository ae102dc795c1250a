#include "net/maintenance.h"

#include <sodium.h>

#include <thread>
#include <unordered_set>

#include "net/block_download.h"
#include "net/header_sync.h"
#include "net/outbound.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "net/peers_file.h"
#include "platform/thread.h"

namespace klov {
namespace {

std::uint64_t random_u64() {
  std::uint64_t r;
  randombytes_buf(&r, sizeof r);
  return r;
}

}  // namespace

// Starting minute_clock_ at `start` delays the first minute_work by a full interval, whereas the
// unset added-node and seed clocks let their work run on the first tick that reaches it.
Maintenance::Maintenance(Node& node, Clock::time_point start) : node_(node), minute_clock_(start) {}

void Maintenance::tick(Clock::time_point now) {
  const std::vector<PeerHandle> peers = snapshot_peers(node_.net);
  pings_and_handshakes(peers, now);
  drop_stalled(peers);
  schedule_block_downloads(node_);
  expire_tx_requests(now);
  mempool_round(peers, now);
  if (!added_node_clock_ || now - *added_node_clock_ > ADDED_NODE_INTERVAL) {
    added_node_clock_ = now;
    dial_added_nodes(node_, peers, lookups_);
  }
  // With connect_only set, added nodes are still dialled above, but no seeds are asked and no
  // table address is tried.
  if (!node_.net.connect_only) {
    seed_pass(peers, now);
    fill_outbound_slot(peers);
  }
  if (now - minute_clock_ > MINUTE_WORK_INTERVAL) {
    minute_clock_ = now;
    minute_work(peers);
  }
}

void Maintenance::pings_and_handshakes(const std::vector<PeerHandle>& peers, Clock::time_point now) {
  for (const PeerHandle& p : peers) {
    std::optional<std::uint64_t> ping;
    bool drop = false;
    {
      std::lock_guard lock(p->mutex);
      PeerState& s = p->state;
      // One branch applies per tick: handshake unfinished, no ping sent yet, a ping awaiting its
      // answer (nonce not 0), or the last one answered. Both later limits count from ping_at, the
      // time the last ping was sent.
      if (!s.ready()) {
        drop = now - p->connected_at > HANDSHAKE_TIMEOUT;
      } else if (!s.ping_at) {
        if (now - p->connected_at >= FIRST_PING_AFTER && !s.ping_ms) ping = random_u64();
      } else if (s.ping_nonce != 0) {
        drop = now - *s.ping_at > PING_ANSWER_LIMIT;
      } else if (now - *s.ping_at > PING_INTERVAL) {
        ping = random_u64();
      }
      if (ping) {
        if (*ping == 0) ping = 1;  // 0 means no ping outstanding
        // Recorded before the ping is sent, so even an immediate answer finds its nonce.
        s.ping_nonce = *ping;
        s.ping_at = now;
      }
    }
    if (drop) shutdown_socket(*p);
    if (ping) send_message(*p, node_, "ping", encode_nonce(*ping));
  }
}

void Maintenance::drop_stalled(const std::vector<PeerHandle>& peers) {
  std::unordered_set<std::uint64_t> stalled;
  {
    std::lock_guard lock(node_.net.in_flight_mutex);
    stalled = stalled_peer_ids(node_.net.in_flight);
  }
  if (stalled.empty()) return;
  for (const PeerHandle& p : peers)
    if (stalled.contains(p->id)) shutdown_socket(*p);
}

void Maintenance::expire_tx_requests(Clock::time_point now) {
  std::lock_guard lock(node_.net.tx_requests_mutex);
  if (node_.net.tx_requests.expire(now, TX_REQUEST_EXPIRY) > 0) requests_expired_ = true;
}

void Maintenance::mempool_round(const std::vector<PeerHandle>& peers, Clock::time_point now) {
  // An "inv" while catching up asks at once; expired requests ask at most once a minute.
  const bool asked = node_.net.want_mempool;
  const bool expired_due =
      requests_expired_ &&
      (!last_mempool_round_ || now - *last_mempool_round_ > EXPIRED_REQUEST_MEMPOOL_INTERVAL);
  if (!asked && !expired_due) return;
  {
    std::lock_guard lock(node_.chain_mutex);
    // Leaving before the flags are cleared keeps the request pending until the chain is synced.
    if (!node_.chain.is_synced()) return;
  }
  // Cleared only if it was read as set; a request raised after that read, during a round due to
  // expiry, survives to the next tick.
  if (asked) node_.net.want_mempool = false;
  // Whatever asked for it, one round answers both.
  requests_expired_ = false;
  last_mempool_round_ = now;
  const std::vector<PeerHandle> ready = ready_peers(peers);
  if (ready.empty()) return;
  const Frame frame = frame_message(node_.params.message_start, "mempool", {});
  for (const PeerHandle& p : ready) queue_frame(*p, frame);
}

void Maintenance::seed_pass(const std::vector<PeerHandle>& peers, Clock::time_point now) {
  // Regtest has no seeds: nothing to start a thread for.
  if (node_.params.dns_seeds.empty()) return;
  auto interval = SEED_INTERVAL_ALONE;
  // With no peers the table size does not matter and the interval for being alone applies; with
  // peers, seeds are asked only while the table holds fewer than SEED_TABLE_LOW addresses.
  if (!peers.empty()) {
    std::lock_guard lock(node_.net.addresses_mutex);
    if (node_.net.addresses.size() >= SEED_TABLE_LOW) return;
    interval = SEED_INTERVAL;
  }
  if (seed_clock_ && now - *seed_clock_ <= interval) return;
  seed_clock_ = now;
  // The captured handle keeps the node alive until the detached lookup ends, and the tick does not
  // wait for it.
  spawn_detached([node = node_.shared_from_this()] { resolve_seeds(node); });
}

void Maintenance::fill_outbound_slot(const std::vector<PeerHandle>& peers) {
  std::vector<PeerHandle> outbound;
  for (const PeerHandle& p : peers)
    if (!p->inbound) outbound.push_back(p);
  // Dials in progress count as taken slots; otherwise each tick before they finish would start
  // another and overshoot the target. At most one dial starts per call.
  if (outbound.size() + node_.net.pending_connects >= OUTBOUND_TARGET) return;
  EligibilityContext context;
  context.now = unix_now();
  // On the regression-test network every peer sits on one machine or one subnet.
  context.group_test = node_.params.name != "regtest";
  for (const PeerHandle& p : outbound) context.used_groups.insert(network_group(p->addr.ip));
  std::optional<SocketAddress> candidate;
  {
    std::lock_guard lock(node_.net.addresses_mutex);
    candidate = choose_candidate(node_.net.addresses, context, random_u64());
  }
  // Checked against all peers, inbound ones too. A match means no dial in this tick, not a second
  // choice.
  if (candidate && !known_peer_address(peers, *candidate)) spawn_connect(node_, *candidate);
}

void Maintenance::minute_work(const std::vector<PeerHandle>& peers) {
  save_peers(node_);
  {
    std::lock_guard lock(node_.net.bans_mutex);
    expire_bans(node_.net.bans, unix_now());
  }
  const std::vector<PeerHandle> ready = ready_peers(peers);
  // Also guards the remainder below against division by zero.
  if (ready.empty()) return;
  // Asking one random ready peer picks up headers whose announcement never reached us.
  send_getheaders(node_, ready[random_u64() % ready.size()], std::nullopt);
}

void net_maintenance(NodeHandle node) {
  Maintenance maintenance(*node, Maintenance::Clock::now());
  for (;;) {
    if (node->stop) {
      // The stop flag is looked at once per round, before the sleep, so a stop waits for at most
      // one sleep and one tick. Peers are saved before they are disconnected.
      save_peers(*node);
      disconnect_all(node->net);
      return;
    }
    std::this_thread::sleep_for(TICK_SLEEP);
    maintenance.tick(Maintenance::Clock::now());
  }
}

}  // namespace klov
