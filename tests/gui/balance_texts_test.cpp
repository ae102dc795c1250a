// The balance panel's line: the unlock countdown, the locked mined rows, what is arriving.
#include <gtest/gtest.h>

#include "gui/balance_texts.h"
#include "types/amount.h"

namespace klov {
namespace {

HistoryRow mined(std::uint32_t confirmations, bool dead = false) {
  HistoryRow r;
  r.kind = "mined";
  r.confirmations = confirmations;
  r.mature = confirmations >= 100;
  r.dead = dead;
  r.credit = 50 * COIN;
  return r;
}

TEST(BalanceTexts, MaturityCountdown) {
  const struct {
    std::uint32_t confirmations;
    std::optional<double> interval;
    const char* short_text;
    const char* long_text;
  } cases[] = {
      {95, 600, "in 50m", "in about 50 minutes"},
      {10, 600, "in 15h", "in about 15 hours"},
      {1, 3000, "in 3d", "in about 3 days"},
      {99, 600, "in 10m", "in about 10 minutes"},
      {99, 60, "in 1m", "in about 1 minute"},
      {99, 10, "in 1m", "in about 1 minute"},     // 0.17 minutes: never "in 0m"
      {99, 0, "in 1m", "in about 1 minute"},
      {100, 600, "in 10m", "in about 10 minutes"},  // at 100 or more: one block left
      {150, 600, "in 10m", "in about 10 minutes"},
      {99, 3540, "in 59m", "in about 59 minutes"},
      {99, 3570, "in 1h", "in about 1 hour"},       // 59.5 rounds away from zero to 60
      {99, 5340, "in 1h", "in about 1 hour"},       // 89 minutes: to the nearest hour
      {99, 5400, "in 2h", "in about 2 hours"},
      {99, 2879 * 60, "in 48h", "in about 48 hours"},
      {99, 2880 * 60, "in 2d", "in about 2 days"},
      {0, 600, "in 17h", "in about 17 hours"},
      {40, 600, "in 10h", "in about 10 hours"},
      {99, std::nullopt, "when mining resumes", "when mining resumes"},
      // Beyond the 32-bit limit of minutes: limited, no overflow in the day count.
      {0, 1e18, "in 2982616d", "in about 2982616 days"},
  };
  for (const auto& c : cases) {
    const Countdown got = maturity_countdown(c.confirmations, c.interval);
    EXPECT_EQ(got.short_text, c.short_text) << c.confirmations << " " << c.interval.value_or(-1);
    EXPECT_EQ(got.long_text, c.long_text) << c.confirmations << " " << c.interval.value_or(-1);
  }
}

TEST(BalanceTexts, OnlyLockedLiveMinedRowsCount) {
  HistoryRow received;
  received.kind = "received";
  received.confirmations = 3;
  const HistoryList rows = {mined(5), received, mined(120), mined(7, true), mined(40)};
  EXPECT_EQ(collect_mined_rows(rows), (std::vector<std::uint32_t>{5, 40}));
}

TEST(BalanceTexts, TheLine) {
  const Balance nothing{12 * COIN, 0, 0};
  EXPECT_TRUE(balance_lines(nothing, {}, 600.0).empty());

  const Balance one{0, 0, 50 * COIN};
  const HistoryList one_block = {mined(99)};
  EXPECT_EQ(join_balance_lines(balance_lines(one, one_block, 600.0)),
            "50.00 unlocking in about 10 minutes");
  EXPECT_EQ(join_balance_lines(balance_lines(one, one_block, std::nullopt)),
            "50.00 unlocking when mining resumes");

  // Two locked blocks: the estimate is for the one with more confirmations.
  const Balance two{0, 0, 100 * COIN};
  EXPECT_EQ(join_balance_lines(balance_lines(two, {mined(10), mined(95)}, 600.0)),
            "100.00 unlocking, next unlock in about 50 minutes");

  const Balance both{0, 50'000'000, 50 * COIN};
  EXPECT_EQ(join_balance_lines(balance_lines(both, one_block, 600.0)),
            "0.50 arriving   50.00 unlocking in about 10 minutes");
  EXPECT_EQ(join_balance_lines(balance_lines({0, 50'000'000, 0}, {}, 600.0)), "0.50 arriving");
  // Immature coins without a locked mined row in the list (the history lags a block).
  EXPECT_EQ(join_balance_lines(balance_lines(one, {}, 600.0)), "50.00 unlocking in about 17 hours");
}

}  // namespace
}  // namespace klov
