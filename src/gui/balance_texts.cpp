/*
 * Builds the texts about money that is not yet spendable. balance_lines takes the amounts from the
 * balance, but the countdown from the history: collect_mined_rows finds the locked rows and the
 * one with the most confirmations goes to maturity_countdown. join_balance_lines then makes a
 * single line of the parts.
 */
#include "gui/balance_texts.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>

#include "gui/text_format.h"
#include "types/amount.h"

namespace klov {

std::vector<std::uint32_t> collect_mined_rows(const HistoryList& rows) {
  std::vector<std::uint32_t> out;
  for (const HistoryRow& row : rows)
    if (row.kind == "mined" && !row.mature && !row.dead) out.push_back(row.confirmations);
  return out;
}

Countdown maturity_countdown(std::uint32_t c, std::optional<double> block_interval) {
  if (!block_interval) return {"when mining resumes", "when mining resumes"};
  // At or past maturity one block is still assumed, which also keeps the unsigned subtraction from
  // wrapping.
  const std::uint32_t blocks = c >= kWalletMaturity ? 1 : kWalletMaturity - c;
  // The interval is in seconds: 40 blocks at 90 s give 60 minutes, shown as one hour.
  const double minutes = std::round(*block_interval * blocks / 60.0);
  constexpr double kMost = std::numeric_limits<std::uint32_t>::max();
  // Limited to 0 ... 4,294,967,295 minutes; a NaN gives 0.
  const std::uint64_t m = minutes >= kMost ? static_cast<std::uint64_t>(kMost)
                          : minutes > 0    ? static_cast<std::uint64_t>(minutes)
                                           : 0;
  if (m <= 59) {
    // Less than half a minute rounds to 0 but is shown as 1 minute.
    const std::uint64_t m1 = m == 0 ? 1 : m;
    return {format_text("in %" PRIu64 "m", m1),
            format_text("in about %" PRIu64 " minute%s", m1, m1 == 1 ? "" : "s")};
  }
  if (m <= 2879) {
    // Rounds to the nearest hour: 89 minutes give 1, 90 give 2, and the last value here, 2879,
    // gives 48.
    const std::uint64_t h = (m + 30) / 60;
    return {format_text("in %" PRIu64 "h", h),
            format_text("in about %" PRIu64 " hour%s", h, h == 1 ? "" : "s")};
  }
  // 64 bits: no overflow near the 32-bit limit.
  const std::uint64_t d = (m + 720) / 1440;
  // At least 2880 minutes arrive here, so d is 2 or more and the plural is always right.
  return {format_text("in %" PRIu64 "d", d), format_text("in about %" PRIu64 " days", d)};
}

std::vector<std::string> balance_lines(const Balance& balance, const HistoryList& rows,
                                       std::optional<double> block_interval) {
  std::vector<std::string> lines;
  if (balance.pending != 0) lines.push_back(format_amount(balance.pending) + " arriving");
  if (balance.immature != 0) {
    const std::vector<std::uint32_t> mined = collect_mined_rows(rows);
    // The most confirmations: the coins that unlock first.
    const std::uint32_t nearest = mined.empty() ? 0 : *std::max_element(mined.begin(), mined.end());
    const Countdown when = maturity_countdown(nearest, block_interval);
    lines.push_back(format_amount(balance.immature) +
                    (mined.size() < 2 ? " unlocking " : " unlocking, next unlock ") + when.long_text);
  }
  return lines;
}

std::string join_balance_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "   ";
    out += line;
  }
  return out;
}

}  // namespace klov
