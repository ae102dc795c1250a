/*
 * Checks the conversion between amounts, counted in units of which 100,000,000 make one coin, and
 * their decimal text. Fixed tables pin the formatter, the accepted input and the three refusal
 * texts. A random loop with a fixed seed then runs the two functions against each other.
 */
#include "types/amount.h"

#include <gtest/gtest.h>

#include <random>

namespace klov {
namespace {

TEST(Amount, Format) {
  const std::pair<Amount, std::string> cases[] = {
      {0, "0.00"},
      {1, "0.00000001"},
      {10'000'000, "0.10"},
      {12'345'678, "0.12345678"},
      {150'000'000, "1.50"},
      {100'000'000'000, "1,000.00"},
      {123'456'789'000'000, "1,234,567.89"},
      {1'000'000'000'000'000, "10,000,000.00"},
      {UINT64_MAX, "184,467,440,737.09551615"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(format_amount(amount), text) << amount;
}

// Commas are dropped as grouping, wherever they stand: "1,5" is 15 coins, not one and a half.
TEST(Amount, ParseValid) {
  const std::pair<std::string, Amount> cases[] = {
      {" 2.5 ", 250'000'000},
      {"\u00a02.5\u3000", 250'000'000},
      {"1,234.5", 123'450'000'000},
      {"1,5", 1'500'000'000},
      {".5", 50'000'000},
      {"5.", 500'000'000},
      {"0", 0},
      {"0.00000001", 1},
      {"10000000", 1'000'000'000'000'000},
  };
  for (const auto& [text, amount] : cases) EXPECT_EQ(parse_amount(text), amount) << text;
}

// A stray character outranks the count of decimals, so "0.12345678a9" gets the general text. The
// table above accepts 10000000, and one unit more is too large. The last two cases equal 2^64, as
// coins and as units, where a 64-bit count would wrap to zero.
TEST(Amount, ParseRefusals) {
  const std::string enter = "Enter an amount such as 1.5";
  const std::string decimals = "Amounts can have at most 8 decimal places";
  const std::string large = "Amount is too large";
  const std::pair<std::string, std::string> cases[] = {
      {"", enter},
      {".", enter},
      {"   ", enter},
      {"+5", enter},
      {"-1", enter},
      {"1.2.3", enter},
      {"1 000", enter},
      {"abc", enter},
      {"1\u00a0000", enter},
      {"0.123456789", decimals},
      {"0.12345678a9", enter},
      {"10000000.00000001", large},
      {"18446744073709551616", large},
      {"184467440737.09551616", large},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(parse_amount(text), std::unexpected(error)) << text;
}

TEST(Amount, FormatThenParseGivesTheAmountBack) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 10000; ++i) {
    Amount a = rng() % (MAX_MONEY + 1);
    // A uniform draw hardly ever falls below 0.01 coin, so each third amount is forced there to
    // exercise zeros after the point.
    if (i % 3 == 0) a %= 1'000'000;
    EXPECT_EQ(parse_amount(format_amount(a)), a);
  }
  EXPECT_EQ(parse_amount(format_amount(MAX_MONEY)), MAX_MONEY);
}

}  // namespace
}  // namespace klov
