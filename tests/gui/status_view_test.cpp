#include "gui/status_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/window_signal.h"
#include "gui_test_util.h"
#include "miner/miner_state.h"
#include "pow/difficulty.h"
#include "pow/pow.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::atomic<std::uint64_t> g_now{0};
std::uint64_t fake_clock() { return g_now; }

class StatusViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = test::make_test_node(dir.path());
    node->chain.wall_clock = fake_clock;
    std::lock_guard lock(node->chain_mutex);
    genesis_time = node->chain.tip_entry().header.time;
    g_now = genesis_time;
  }
  // Blocks whose times are `spacing` apart, the first `spacing` after the tip.
  void mine(int n, std::uint64_t spacing) {
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard lock(node->chain_mutex);
        g_now = node->chain.tip_entry().header.time + spacing;
      }
      ASSERT_TRUE(generate_blocks(*node, 1));
    }
  }
  StatusView build(const StatusView& previous = {}) {
    return build_status_view(*node, key, previous);
  }

  TempDir dir;
  NodeHandle node;
  HistoryKey key;
  std::uint64_t genesis_time = 0;
};

TEST_F(StatusViewTest, AStalledNetworkHasNoBlockInterval) {
  // No measured interval: 600 s, and the stale floor of 3,600 s decides.
  g_now = genesis_time + 3600;
  StatusView v = build();
  EXPECT_TRUE(v.chain_synced);
  EXPECT_EQ(v.block_interval, BLOCK_INTERVAL_DEFAULT);
  g_now = genesis_time + 3601;
  EXPECT_FALSE(build().block_interval);

  // Ten blocks 900 s apart: the interval measured up to now is (now - first) / 9, and the
  // tip is stale once its age passes six of those (at 25,200 s after genesis).
  mine(10, 900);
  g_now = genesis_time + 25'200;
  v = build();
  ASSERT_TRUE(v.block_interval);
  EXPECT_DOUBLE_EQ(*v.block_interval, 2700.0);
  g_now = genesis_time + 25'201;
  EXPECT_FALSE(build().block_interval);
}

TEST_F(StatusViewTest, AChainStillCatchingUpKeepsItsInterval) {
  // Three headers beyond the tip whose blocks never came: not in step with the network.
  std::vector<BlockHeader> run;
  {
    std::lock_guard lock(node->chain_mutex);
    BlockHeader h = node->chain.block_template(node->wallet.key_hash_of_index(0)).header;
    PowContext ctx = PowContext::create(node->params);
    const U256 target = *target_from_bits(h.bits);
    for (int i = 0; i < 3; ++i) {
      for (h.nonce = 0; U256::from_le_bytes(pow_hash(ctx, h).view()) > target;) ++h.nonce;
      run.push_back(h);
      h.previous = h.hash();
      ++h.time;
    }
  }
  ASSERT_TRUE(node->submit_headers(run));
  g_now = genesis_time + 1'000'000;
  const StatusView v = build();
  EXPECT_FALSE(v.chain_synced);
  EXPECT_EQ(v.tip_height, 0u);
  EXPECT_EQ(v.header_height, 3u);
  EXPECT_EQ(v.block_interval, BLOCK_INTERVAL_DEFAULT);
}

TEST_F(StatusViewTest, ChainAndWalletFields) {
  StatusView v = build();
  EXPECT_DOUBLE_EQ(v.difficulty, 1.0);  // regtest never retargets
  EXPECT_FALSE(v.wallet_synced);        // the trail is empty until the wallet reads a block
  EXPECT_FALSE(v.wallet_encrypted);
  EXPECT_EQ(v.peer_count, v.peers.size());
  {
    std::lock_guard lock(node->wallet_mutex);
    EXPECT_EQ(v.receive_address, node->wallet.address_of_index(node->wallet.content.receive));
    EXPECT_EQ(v.own_addresses, node->wallet.own_addresses());
  }
  mine(2, 60);
  {
    std::lock_guard chain_lock(node->chain_mutex);
    std::lock_guard wallet_lock(node->wallet_mutex);
    ASSERT_TRUE(node->wallet.sync_with_chain(node->chain, 1000));
  }
  v = build(v);
  EXPECT_EQ(v.tip_height, 2u);
  EXPECT_EQ(v.header_height, 2u);
  EXPECT_TRUE(v.wallet_synced);
  ASSERT_EQ(v.history->size(), 2u);  // the two mined blocks pay the wallet
  EXPECT_EQ((*v.history)[0].kind, "mined");
  EXPECT_EQ(v.balance.immature, 2 * node->params.block_subsidy(1));
  node->report_storage_problem("disk full");
  EXPECT_EQ(build(v).storage_problem,
            "Storage problem: disk full. Check that the disk is not full, then restart.");
}

TEST_F(StatusViewTest, TheHistoryIsSharedUntilTheTipOrTheWalletChanges) {
  const StatusView first = build();
  const StatusView second = build(first);
  EXPECT_EQ(first.history, second.history);
  const StatusView copy = second.clone();
  EXPECT_EQ(copy.history, second.history);  // a copy shares the list, it copies no row

  mine(1, 60);
  const StatusView after_block = build(second);
  EXPECT_NE(after_block.history, second.history);
  const StatusView same = build(after_block);
  EXPECT_EQ(same.history, after_block.history);
  {
    std::lock_guard lock(node->wallet_mutex);
    ASSERT_TRUE(node->wallet.new_receive_address("shop"));
  }
  const StatusView after_wallet = build(same);
  EXPECT_NE(after_wallet.history, same.history);
  // Another caller with a key of its own computes its own list.
  HistoryKey other;
  EXPECT_NE(build_status_view(*node, other, after_wallet).history, after_wallet.history);
}

TEST_F(StatusViewTest, MiningSince) {
  node->miner.set_status(kStatusOff);
  StatusView v = build();
  EXPECT_EQ(v.miner_status, "Off");
  EXPECT_FALSE(v.mining_since);

  const auto before = std::chrono::steady_clock::now();
  node->miner.set_status(kStatusMining);
  v = build(v);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.mining_since);
  EXPECT_GE(*v.mining_since, before);
  EXPECT_LE(*v.mining_since, after);
  const auto since = *v.mining_since;
  node->miner.set_status(kStatusChecking);  // still at work: the instant stays
  v = build(v);
  EXPECT_EQ(v.mining_since, since);
  EXPECT_EQ(v.miner_status, "Checking for new blocks");
  node->miner.set_status(kStatusWaitingForConnection);
  v = build(v);
  EXPECT_FALSE(v.mining_since);
}

TEST_F(StatusViewTest, AnAddressTheWindowMadeOutlivesARefreshThatReadTheWalletBefore) {
  const StatusView before = build();
  SharedStatus shared(before.clone());
  std::string made;
  std::uint64_t changes;
  {
    std::lock_guard lock(node->wallet_mutex);
    ASSERT_TRUE(node->wallet.new_receive_address(""));
    made = node->wallet.address_of_index(node->wallet.content.receive);
    changes = node->wallet.change_counter;
  }
  ASSERT_GT(changes, before.wallet_changes);
  shared.store_receive_address(made, changes);
  EXPECT_EQ(shared.clone().receive_address, made);
  shared.store(before.clone());  // built before the new address, stored after it
  EXPECT_EQ(shared.clone().receive_address, made);
  // An address read at an older counter is no news either.
  shared.store_receive_address(before.receive_address, before.wallet_changes);
  EXPECT_EQ(shared.clone().receive_address, made);
  // A view from a newer reading replaces it.
  const StatusView after = build(before);
  EXPECT_EQ(after.receive_address, made);
  StatusView newer = after.clone();
  newer.receive_address = "from the wallet";
  shared.store(std::move(newer));
  EXPECT_EQ(shared.clone().receive_address, "from the wallet");
}

TEST_F(StatusViewTest, TheRefresherStopsWithTheNodeAndClosesTheWindow) {
  auto shared = std::make_shared<SharedStatus>(StatusView{});
  auto window = std::make_shared<WindowSignal>();
  std::thread refresher([n = node, shared, window] { status_refresh_loop(n, shared, window); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (window->repaints() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(window->repaints(), 1u);
  EXPECT_EQ(shared->clone().tip_height, 0u);
  EXPECT_FALSE(window->close_requested());

  const std::uint64_t before_stop = window->repaints();
  node->stop = true;
  refresher.join();
  EXPECT_TRUE(window->close_requested());
  // It looks at the flag before every rebuild: at most the one under way when it was set.
  EXPECT_LE(window->repaints() - before_stop, 1u);
}

}  // namespace
}  // namespace klov
