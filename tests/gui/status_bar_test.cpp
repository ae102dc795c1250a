// The status bar without a display: the miner's label with its pickaxe, the counts at the
// right end in their order, all from the frame's view.
#include <gtest/gtest.h>

#include "gui_test_util.h"
#include "miner/miner_state.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::TempDir;

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override { h.stop_refresher(); }
  // The status bar's labels, left to right.
  std::vector<WidgetReport> bar_labels() {
    std::vector<WidgetReport> out;
    for (const WidgetReport& w : h.all(Role::Label))
      if (w.min.y > 560) out.push_back(w);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.min.x < b.min.x; });
    return out;
  }

  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(StatusBarTest, TheMinersStateAndTheCounts) {
  StatusView v = h.app->view.clone();
  v.miner_status = kStatusOff;
  v.tip_height = 812;
  v.header_height = 1950;
  v.chain_synced = false;
  v.peer_count = 1;
  v.history = std::make_shared<const HistoryList>(HistoryList(1));
  h.show(v.clone());
  std::vector<WidgetReport> labels = bar_labels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0].label, "Not mining");
  EXPECT_FLOAT_EQ(labels[0].min.x, 20.0f);
  EXPECT_EQ(labels[1].label, "1 connection");
  EXPECT_EQ(labels[2].label, "812 of 1950 blocks");
  EXPECT_EQ(labels[3].label, "1 transaction");
  // The transactions at the right edge, 14 points and the item spacing between counts.
  EXPECT_FLOAT_EQ(labels[3].max.x, 880.0f);
  EXPECT_FLOAT_EQ(labels[3].min.x - labels[2].max.x, 14 + 8);
  EXPECT_FLOAT_EQ(labels[2].min.x - labels[1].max.x, 14 + 8);
  for (const WidgetReport& l : labels) {
    EXPECT_FLOAT_EQ(l.max.y - l.min.y, 13.0f) << l.label;  // size 13
    EXPECT_FLOAT_EQ((l.min.y + l.max.y) / 2, 620 - 4 - 2 - 8 - 15) << l.label;  // the row's middle
  }
  EXPECT_FALSE(h.find(Role::Image, "Mining"));

  v.miner_status = kStatusMining;
  v.mining_since = std::chrono::steady_clock::now() - 59s;
  v.hash_rate = 0;
  v.chain_synced = true;
  v.peer_count = 0;
  v.history = std::make_shared<const HistoryList>();
  h.show(v.clone());
  labels = bar_labels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_TRUE(labels[0].label == "Mining for 59s   0 H/s" || labels[0].label == "Mining for 1m   0 H/s")
      << labels[0].label;
  EXPECT_EQ(labels[1].label, "0 connections");
  EXPECT_EQ(labels[2].label, "812 blocks");
  EXPECT_EQ(labels[3].label, "0 transactions");
  // The pickaxe before the label, and a frame asked for 30 ms later to move it.
  const auto icon = h.find(Role::Image, "Mining");
  ASSERT_TRUE(icon);
  EXPECT_FLOAT_EQ(icon->min.x, 20.0f);
  EXPECT_FLOAT_EQ(icon->max.x - icon->min.x, 28.0f);
  EXPECT_FLOAT_EQ(icon->max.y - icon->min.y, 20.0f);
  EXPECT_FLOAT_EQ(labels[0].min.x, icon->max.x + 8);
  h.window->take_repaint_deadline();
  h.frame();
  const auto deadline = h.window->take_repaint_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - std::chrono::steady_clock::now(), 30ms);

  v.miner_status = kStatusWaitingForChain;
  h.show(v.clone());
  EXPECT_EQ(bar_labels()[0].label, "Waiting for the block chain");
  EXPECT_FALSE(h.find(Role::Image, "Mining"));
  h.window->take_repaint_deadline();
  h.frame();
  EXPECT_FALSE(h.window->take_repaint_deadline());  // still: no frames of its own
}

}  // namespace
}  // namespace klov
