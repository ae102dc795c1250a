// Amounts in base units and their text form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace klov {

using Amount = std::uint64_t;

inline constexpr Amount COIN = 100'000'000;
// The bound of any amount, output or sum.
inline constexpr Amount MAX_MONEY = 1'000'000'000'000'000;

// Whole coins grouped by commas, a point, and two to eight decimals ("1,234.50").
// No ticker: callers that show a unit append it.
std::string format_amount(Amount amount);

// Reads what a user typed: white space around it and commas anywhere are ignored.
// Fails with one of "Enter an amount such as 1.5", "Amounts can have at most 8 decimal
// places" or "Amount is too large". Zero is a valid result.
std::expected<Amount, std::string> parse_amount(std::string_view text);

}  // namespace klov
