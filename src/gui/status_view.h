// The window's snapshot of the node: chain, wallet, miner, peers and the storage-problem
// text, rebuilt every 400 ms by the status refresher thread. The window draws only from its
// own copy of it, so no frame waits for a lock of the node.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net_state.h"
#include "service/node.h"
#include "ser/bytes.h"
#include "wallet/history.h"

namespace klov {

class WindowSignal;

inline constexpr std::chrono::milliseconds STATUS_REFRESH_INTERVAL{400};
// Seconds per block when the chain gives no measured interval.
inline constexpr double BLOCK_INTERVAL_DEFAULT = 600.0;
// A synced tip older than this many intervals (and than the floor) means a stalled network.
inline constexpr double STALE_TIP_FACTOR = 6.0;
inline constexpr double STALE_TIP_FLOOR = 3600.0;
inline constexpr std::uint32_t NETWORK_RATE_BLOCKS = 120;

using HistoryList = std::vector<HistoryRow>;

struct StatusView {
  std::optional<double> block_interval;  // absent while the network looks stalled
  std::vector<PeerInfo> peers;           // the ready peers
  std::string receive_address;
  std::vector<std::pair<std::string, std::string>> own_addresses;  // (address, label)
  std::vector<std::pair<std::string, std::string>> contacts;       // (address, name)
  std::optional<std::string> storage_problem;
  // When the miner left "Off" / "Waiting for a connection".
  std::optional<std::chrono::steady_clock::time_point> mining_since;
  // Shared between views: a copy of the view never copies a row.
  std::shared_ptr<const HistoryList> history = std::make_shared<const HistoryList>();
  std::string_view miner_status;  // one of the miner's status constants, or ""
  std::size_t peer_count = 0;     // peers.size()
  Balance balance;
  double hash_rate = 0.0;          // this node's miner, hashes per second
  double network_hash_rate = 0.0;  // the whole network's estimate
  double difficulty = 0.0;         // of the next block, relative to the genesis target
  std::uint32_t tip_height = 0;
  std::uint32_t header_height = 0;
  bool chain_synced = false;
  bool wallet_encrypted = false;
  bool wallet_synced = false;  // the wallet has read up to the active tip
  bool upgrade_needed = false;
  bool contested = false;
  // The wallet's change counter when the wallet's part of the view was read.
  std::uint64_t wallet_changes = 0;

  // Every field copied, the history list shared.
  StatusView clone() const { return *this; }
};

// The (active tip, wallet change counter) for which a caller last computed the history
// and balance; absent before the first build.
using HistoryKey = std::optional<std::pair<Hash32, std::uint64_t>>;

// One view behind one mutex, shared by the window and the refresher. The lock is held
// only to copy the view out or to swap a new one in.
class SharedStatus {
 public:
  explicit SharedStatus(StatusView view) : view_(std::move(view)) {}
  StatusView clone() const;
  // The previous view is released after the lock. A view whose wallet reading is older
  // than the stored receive address (a refresh that was under way while the window made
  // a new address) keeps the stored address.
  void store(StatusView view);
  // The receive address the window has just made, read at that wallet change counter:
  // every later copy shows it until a view from a newer wallet reading replaces it.
  void store_receive_address(std::string address, std::uint64_t wallet_changes);

 private:
  mutable std::mutex mutex_;
  StatusView view_;  // guarded by mutex_
};

// A new view from the node. Takes the chain lock, then the wallet lock, then the peers',
// the miner's and the storage-problem locks, each alone and released before the next.
// Reads mining_since, history and balance of `previous`; the history and balance are
// recomputed only when `key` differs from the current tip and change counter, and `key`
// is updated then. Requires: no Node lock held, and not the SharedStatus lock.
StatusView build_status_view(Node& node, HistoryKey& key, const StatusView& previous);

// The refresher thread's body: rebuilds the shared view every STATUS_REFRESH_INTERVAL and
// asks the window to repaint; once the node's stop flag is set it asks the window to
// close and returns.
void status_refresh_loop(NodeHandle node, std::shared_ptr<SharedStatus> shared,
                         std::shared_ptr<WindowSignal> window);

}  // namespace klov
