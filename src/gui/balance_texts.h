// What the balance panel says besides the spendable amount: the line of money still
// arriving and of mined coins still locked, with the estimate of when the next unlock
// comes. Pure functions of the view's balance, history and block interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/status_view.h"

namespace klov {

inline constexpr const char* kMaturityTooltip =
    "Newly mined Klov unlocks after 100 more blocks are mined. Until then it cannot be spent.";

// The confirmations of every mined row that is still locked and not dead, in list order.
std::vector<std::uint32_t> collect_mined_rows(const HistoryList& rows);

// When coins with `confirmations` unlock: a short text for table cells ("in 15h") and a
// long one for sentences ("in about 15 hours"); both "when mining resumes" without a
// block interval.
struct Countdown {
  std::string short_text;
  std::string long_text;
  friend bool operator==(const Countdown&, const Countdown&) = default;
};
Countdown maturity_countdown(std::uint32_t confirmations, std::optional<double> block_interval);

// The grey line's parts, in order: "<pending> arriving" when something is pending, then
// "<immature> unlocking " (", next unlock " with two or more locked mined rows) and the
// long countdown of the locked row nearest to unlocking. Empty when there is neither.
std::vector<std::string> balance_lines(const Balance& balance, const HistoryList& rows,
                                       std::optional<double> block_interval);

// The parts on one line, three blanks between them.
std::string join_balance_lines(const std::vector<std::string>& lines);

}  // namespace klov
