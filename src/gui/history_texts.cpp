/*
 * Turns a wallet history row into the words the list, the details dialog and the accessibility
 * label show, and decides which rows a tab lets through. The functions keep no state and work from
 * the row they are given. history_row_label joins the status, date and description functions, so
 * the spoken text agrees with the painted cells.
 */
#include "gui/history_texts.h"

#include <limits>

#include "gui/balance_texts.h"
#include "gui/text_format.h"
#include "types/amount.h"

namespace klov {
namespace {

constexpr std::size_t kLongestCounterparty = 40;
// Lengths are in bytes, not characters. A 41-byte ASCII name becomes 14 bytes, the ellipsis and
// the last 8 bytes.
constexpr std::size_t kHeadBytes = 14, kTailBytes = 8;
// The "/6" in tx_status_text is written out separately and has to change together with this value.
constexpr std::uint32_t kConfirmedDepth = 6;

// UTF-8 bytes of the form 10xxxxxx continue a character begun earlier, so a cut in front of one
// would split that character.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view history_filter_text(HistoryFilter filter) {
  switch (filter) {
    case HistoryFilter::All: return "All transactions";
    case HistoryFilter::Sent: return "Sent";
    case HistoryFilter::Received: return "Received";
    case HistoryFilter::Mined: return "Mined";
  }
  return "";
}

// Sent goes by the debit and not by the kind, so a payment to yourself with a debit is listed
// there too, while Received and Mined compare the kind alone.
bool history_filter_passes(const HistoryRow& row, HistoryFilter filter) {
  switch (filter) {
    case HistoryFilter::All: return true;
    case HistoryFilter::Sent: return row.debit != 0;
    case HistoryFilter::Received: return row.kind == "received";
    case HistoryFilter::Mined: return row.kind == "mined";
  }
  return false;
}

// Keeps the order of rows and returns pointers into it, which are valid only while that vector
// stays alive and unchanged.
std::vector<const HistoryRow*> history_filter_matches(const std::vector<HistoryRow>& rows,
                                                      HistoryFilter filter) {
  std::vector<const HistoryRow*> out;
  for (const HistoryRow& row : rows)
    if (history_filter_passes(row, filter)) out.push_back(&row);
  return out;
}

// The order of the tests decides: a dead row is "Failed" whatever its confirmations, and an
// immature row with 10 confirmations shows its unlock time rather than "Confirmed". A mature row
// with 3 gives "3/6 confirmed".
std::string tx_status_text(const HistoryRow& row, std::optional<double> block_interval) {
  if (row.dead) return "Failed";
  if (row.confirmations == 0) return "Processing";
  if (!row.mature && !block_interval) return "Locked";
  if (!row.mature) return "Unlocks " + maturity_countdown(row.confirmations, block_interval).short_text;
  if (row.confirmations < kConfirmedDepth)
    return std::to_string(row.confirmations) + "/6 confirmed";
  return "Confirmed";
}

// If a two-byte character fills bytes 13 and 14, the head steps back from 14 to 13 and ends before
// it. For a 50-byte text the tail starts at 42, or later if that byte continues a character.
std::string short_counterparty(std::string_view text) {
  if (text.size() <= kLongestCounterparty) return std::string(text);
  // A name in another script may have a character across either cut: the head gives it
  // up, the tail leaves it out.
  std::size_t head = kHeadBytes;
  while (head > 0 && continuation_byte(text[head])) --head;
  std::size_t tail = text.size() - kTailBytes;
  while (tail < text.size() && continuation_byte(text[tail])) ++tail;
  return std::string(text.substr(0, head)) + "\u2026" + std::string(text.substr(tail));
}

std::string tx_description(const HistoryRow& row) {
  const std::string who = short_counterparty(row.counterparty);
  std::string out;
  // Any kind other than the three named here reads as a payment to yourself.
  if (row.kind == "sent") out = "To " + who;
  else if (row.kind == "mined") out = "Mined";
  else if (row.kind == "received") out = who.empty() || who == "Your address" ? "Received" : "Received in " + who;
  else out = "Payment to yourself";
  if (!row.note.empty()) out += "  \u00B7  " + row.note;
  return out;
}

std::string format_time(const std::tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 0 to 11 gives an empty name instead of an index past the table.
  const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "";
  return format_text("%02d %s %04lld  %02d:%02d", t.tm_mday, month,
                     static_cast<long long>(t.tm_year) + 1900, t.tm_hour, t.tm_min);
}

std::string date_text(std::uint64_t unix_seconds) {
  // A larger value would not survive the cast to time_t, so it gives an empty text.
  if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return {};
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The system's time-zone rules give the offset of that instant, daylight time included.
  if (!localtime_r(&when, &local)) return {};
  return format_time(local);
}

// Names the larger side in full, not the difference: debit 5 and credit 2 read as "-5", and equal
// amounts show the credit with a plus.
std::string history_row_label(const HistoryRow& row, std::optional<double> block_interval) {
  const std::string amount =
      row.debit > row.credit ? "-" + format_amount(row.debit) : "+" + format_amount(row.credit);
  return tx_status_text(row, block_interval) + ", " + date_text(row.time) + ", " + tx_description(row) +
         ", " + amount + " KLOV";
}

}  // namespace klov
