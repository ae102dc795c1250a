/*
 * Builds the window's snapshot of the node and keeps it current. The refresher thread copies the
 * last view, builds the next one from it and the node, and swaps that in under the shared mutex,
 * while the window can meanwhile put in a fresh receive address. The wallet's change counter
 * decides which of two wallet readings is newer, and together with the tip it decides whether the
 * history must be computed again.
 */
#include "gui/status_view.h"

#include <algorithm>
#include <array>
#include <thread>

#include "crypto/address.h"
#include "gui/window_signal.h"
#include "miner/miner_state.h"
#include "net/network.h"
#include "pow/difficulty.h"

namespace klov {
namespace {

// Limb 3 weighs the most: each step multiplies the sum so far by 2^64 and adds the next limb. A
// double keeps about 53 significant bits, so the result is approximate, which is enough for a
// ratio.
double work_as_double(const U256& v) {
  double d = 0;
  for (std::size_t i = 4; i-- > 0;) d = d * 18446744073709551616.0 + static_cast<double>(v.limb(i));
  return d;
}

// The miner's text as one of its constants, so the view holds no text of its own for it.
std::string_view status_constant(const std::string& text) {
  // Returning the constant and not `text` keeps the view from pointing into a string that may be
  // gone. An unknown text gives an empty view.
  static constexpr std::array<std::string_view, 5> kTexts = {
      kStatusOff, kStatusWaitingForConnection, kStatusChecking, kStatusWaitingForChain,
      kStatusMining};
  for (std::string_view t : kTexts)
    if (t == text) return t;
  return {};
}

}  // namespace

StatusView SharedStatus::clone() const {
  std::lock_guard lock(mutex_);
  return view_.clone();
}

void SharedStatus::store(StatusView view) {
  {
    std::lock_guard lock(mutex_);
    // If the window stored an address at counter 8 while this view was being built from counter 7,
    // the address and the 8 survive, and all other fields come from the new view. With equal
    // counters the new view wins whole.
    if (view.wallet_changes < view_.wallet_changes) {
      view.receive_address = view_.receive_address;
      view.wallet_changes = view_.wallet_changes;
    }
    std::swap(view_, view);
  }
  // `view` now holds the old one, released here without the lock.
}

void SharedStatus::store_receive_address(std::string address, std::uint64_t wallet_changes) {
  std::lock_guard lock(mutex_);
  if (wallet_changes < view_.wallet_changes) return;  // a newer reading is already there
  view_.receive_address = std::move(address);
  view_.wallet_changes = wallet_changes;
}

StatusView build_status_view(Node& node, HistoryKey& key, const StatusView& previous) {
  StatusView v;
  // Carried over first, as the wallet part below replaces them only when the key has changed.
  v.history = previous.history;
  v.balance = previous.balance;

  Hash32 tip_id;
  {
    std::lock_guard lock(node.chain_mutex);
    const Chain& chain = node.chain;
    v.tip_height = chain.tip_height();
    // The list starts at height 0, so 101 headers mean a best height of 100.
    v.header_height = static_cast<std::uint32_t>(chain.best_headers.size() - 1);
    v.chain_synced = chain.is_synced();
    v.network_hash_rate = chain.network_hash_rate(NETWORK_RATE_BLOCKS);
    const double genesis_work = work_as_double(block_work(chain.params.genesis_bits));
    v.difficulty =
        genesis_work > 0 ? work_as_double(block_work(chain.next_bits())) / genesis_work : 0.0;
    v.upgrade_needed = chain.upgrade_needed;
    const double interval =
        chain.recent_block_interval(chain.wall_clock()).value_or(BLOCK_INTERVAL_DEFAULT);
    const std::uint64_t now = chain.wall_clock();
    const std::uint64_t tip_time = chain.tip_entry().header.time;
    // A tip's time may lie ahead of this clock; the unsigned difference would then wrap, so the
    // age is 0.
    const double age = now > tip_time ? static_cast<double>(now - tip_time) : 0.0;
    // At 600 s per block the factor gives 3600 s, the same as the floor. Faster blocks leave the
    // floor in charge, and 900 s per block allows 5400 s.
    const bool stalled =
        v.chain_synced && age > std::max(STALE_TIP_FACTOR * interval, STALE_TIP_FLOOR);
    if (!stalled) v.block_interval = interval;
    v.contested = chain.contested_branch();
    // Kept for the wallet part, which runs after the chain lock is released.
    tip_id = chain.tip_id();
  }
  {
    std::lock_guard lock(node.wallet_mutex);
    const Wallet& wallet = node.wallet;
    v.receive_address = wallet.address_of_index(wallet.content.receive);
    v.own_addresses = wallet.own_addresses();
    v.contacts = wallet.contacts_list();
    v.wallet_encrypted = wallet.seed_is_encrypted();
    v.wallet_synced =
        !wallet.content.trail.empty() && wallet.content.trail.back().height >= v.tip_height;
    v.wallet_changes = wallet.change_counter;
    const std::pair current{tip_id, wallet.change_counter};
    // An empty key differs from any pair, so the first build always computes. The tip belongs to
    // the key because both results are computed for its height and change with it even when the
    // wallet does not.
    if (key != current) {
      key = current;
      v.balance = wallet.balance(v.tip_height);
      v.history = std::make_shared<const HistoryList>(wallet.history(v.tip_height));
    }
  }
  v.peers = peer_infos(node.net);
  v.peer_count = v.peers.size();

  v.miner_status = status_constant(node.miner.status());
  // The first start time is kept through the states between waiting and mining. In the two
  // excluded states the field stays empty, so the next start counts from zero.
  if (v.miner_status != kStatusOff && v.miner_status != kStatusWaitingForConnection)
    v.mining_since = previous.mining_since.value_or(std::chrono::steady_clock::now());
  v.hash_rate = node.miner.hash_rate();
  v.storage_problem = node.storage_problem_text();
  return v;
}

void status_refresh_loop(NodeHandle node, std::shared_ptr<SharedStatus> shared,
                         std::shared_ptr<WindowSignal> window) {
  HistoryKey key;
  for (;;) {
    // Checked once per round, so the window may hear of a stop one sleep and one build late.
    if (node->stop) {
      window->request_close();
      return;
    }
    const StatusView previous = shared->clone();
    shared->store(build_status_view(*node, key, previous));
    window->request_repaint();
    std::this_thread::sleep_for(STATUS_REFRESH_INTERVAL);
  }
}

}  // namespace klov
