/*
 * Words the status bar's texts from the values passed in. Nothing is stored and the clock is not
 * read: the mining line gets the present time as an argument and joins the elapsed time and the
 * hash rate from the two formatters above it.
 */
#include "gui/status_texts.h"

#include <cinttypes>

#include "gui/status_view.h"
#include "gui/text_format.h"
#include "miner/miner_state.h"

namespace klov {
namespace {

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string format_hash_rate(double x) {
  if (x >= 1e9) return format_text("%.2f GH/s", x / 1e9);
  if (x >= 1e6) return format_text("%.2f MH/s", x / 1e6);
  if (x >= 1e3) return format_text("%.2f kH/s", x / 1e3);
  return format_text("%.0f H/s", x);
}

// Shows at most two units and cuts off the rest without rounding: 59 s gives "59s", 3700 s "1h
// 01m" and 90000 s "1d 01h".
std::string format_elapsed(std::uint64_t s) {
  if (s < 60) return format_text("%" PRIu64 "s", s);
  if (s < 3600) return format_text("%" PRIu64 "m", s / 60);
  if (s < 86400) return format_text("%" PRIu64 "h %02" PRIu64 "m", s / 3600, (s / 60) % 60);
  return format_text("%" PRIu64 "d %02" PRIu64 "h", s / 86400, (s / 3600) % 24);
}

std::string mining_text(const StatusView& view, std::chrono::steady_clock::time_point now) {
  if (view.miner_status == kStatusOff) return "Not mining";
  if (view.miner_status != kStatusMining) return std::string(view.miner_status);
  const std::string rate = format_hash_rate(view.hash_rate);
  if (!view.mining_since) return "Mining   " + rate;
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(now - *view.mining_since);
  // A start later than `now` would be negative and turn into a huge unsigned number, so it counts
  // as 0.
  const std::uint64_t seconds = running.count() > 0 ? static_cast<std::uint64_t>(running.count()) : 0;
  return "Mining for " + format_elapsed(seconds) + "   " + rate;
}

std::string transactions_text(std::size_t n) {
  return std::to_string(n) + " transaction" + plural(n);
}

std::string blocks_text(const StatusView& v) {
  // The "120 of 500 blocks" form needs both more headers than blocks and a chain not yet synced;
  // otherwise the tip height stands alone.
  if (v.header_height <= v.tip_height || v.chain_synced)
    return std::to_string(v.tip_height) + " block" + plural(v.tip_height);
  return std::to_string(v.tip_height) + " of " + std::to_string(v.header_height) + " blocks";
}

std::string connections_text(std::size_t n) {
  return std::to_string(n) + " connection" + plural(n);
}

}  // namespace klov
