// The status bar's texts: hash rate, running time, the miner's label and the counts.
#include <gtest/gtest.h>

#include "gui/status_texts.h"
#include "gui/status_view.h"
#include "miner/miner_state.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatusTexts, HashRate) {
  const struct {
    double rate;
    const char* text;
  } cases[] = {
      {0, "0 H/s"},
      {12.4, "12 H/s"},
      {12.6, "13 H/s"},
      {999.4, "999 H/s"},
      {999.6, "1000 H/s"},
      {1000, "1.00 kH/s"},
      {1500, "1.50 kH/s"},
      {999'999, "1000.00 kH/s"},
      {1'000'000, "1.00 MH/s"},
      {2'345'678, "2.35 MH/s"},
      {1e9, "1.00 GH/s"},
      {12.345e12, "12345.00 GH/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hash_rate(c.rate), c.text) << c.rate;
}

// Times are cut off, not rounded: 119 s is still "1m". From an hour on two units are shown, the
// second with two digits: 90,061 s is 1 day, 1 hour, 1 minute and 1 second, and reads "1d 01h".
TEST(StatusTexts, ElapsedTime) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59, "59s"},         {60, "1m"},          {119, "1m"},
      {3599, "59m"},      {3600, "1h 00m"},    {3661, "1h 01m"},    {86'399, "23h 59m"},
      {86'400, "1d 00h"}, {90'061, "1d 01h"},  {10 * 86'400 + 23 * 3600, "10d 23h"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(StatusTexts, TheMinersLabel) {
  // The same instant sets mining_since and is passed to mining_text, so the elapsed time is exact
  // however slowly the test runs.
  const Clock::time_point now = Clock::now();
  const struct {
    std::string_view status;
    // How long ago mining began; nullopt leaves mining_since unset, and the label then has the
    // rate without a time.
    std::optional<std::chrono::seconds> since;
    double rate;
    std::string text;
  } cases[] = {
      {kStatusOff, std::nullopt, 0, "Not mining"},
      {kStatusOff, std::nullopt, 15, "Not mining"},
      {kStatusMining, 59s, 0, "Mining for 59s   0 H/s"},
      {kStatusMining, 3600s, 1500, "Mining for 1h 00m   1.50 kH/s"},
      {kStatusMining, std::nullopt, 12.4, "Mining   12 H/s"},
      {kStatusWaitingForChain, 5s, 0, "Waiting for the block chain"},
      {kStatusWaitingForConnection, std::nullopt, 0, "Waiting for a connection"},
      {kStatusChecking, 5s, 3, "Checking for new blocks"},
  };
  // Only kStatusMining shows the time and the rate. The other states drop them even when the view
  // has them, as the rows with a rate of 15 or a start 5 s ago show.
  for (const auto& c : cases) {
    StatusView v;
    v.miner_status = c.status;
    v.hash_rate = c.rate;
    if (c.since) v.mining_since = now - *c.since;
    EXPECT_EQ(mining_text(v, now), c.text) << c.status;
  }
}

TEST(StatusTexts, Counts) {
  EXPECT_EQ(transactions_text(1), "1 transaction");
  EXPECT_EQ(transactions_text(0), "0 transactions");
  EXPECT_EQ(transactions_text(12345), "12345 transactions");
  EXPECT_EQ(connections_text(1), "1 connection");
  EXPECT_EQ(connections_text(3), "3 connections");

  const struct {
    std::uint32_t tip, headers;
    bool synced;
    const char* text;
  } blocks[] = {
      {1, 1, true, "1 block"},
      {0, 0, true, "0 blocks"},
      {812, 1950, false, "812 of 1950 blocks"},
      {812, 1950, true, "812 blocks"},
      {812, 812, false, "812 blocks"},
      {1, 2, false, "1 of 2 blocks"},
  };
  // The "of" form needs both a chain not in step and more headers than blocks; 812 of 812 is just
  // "812 blocks". The noun follows the last number, hence "1 of 2 blocks".
  for (const auto& b : blocks) {
    StatusView v;
    v.tip_height = b.tip;
    v.header_height = b.headers;
    v.chain_synced = b.synced;
    EXPECT_EQ(blocks_text(v), b.text) << b.tip << " " << b.headers;
  }
}

}  // namespace
}  // namespace klov
