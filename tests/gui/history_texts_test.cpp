// The history's texts: tab filters, status, description, dates and the row label.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/history_texts.h"
#include "types/amount.h"

namespace klov {
namespace {

// Checks the functions that turn a history row into text, mostly by tables of cases where each
// line sets a few fields and names the exact result. Status, description and date are tested
// apart, then together in the row label, which joins them and the signed amount with commas. Dates
// are read in the process's time zone, so a test that spells out a date from a timestamp holds a
// TimeZone object for as long as it needs one. Rows made here have ten confirmations, enough to
// read "Confirmed" unless a test changes them.
HistoryRow row_of(std::string kind, Amount debit, Amount credit) {
  HistoryRow r;
  r.kind = std::move(kind);
  r.debit = debit;
  r.credit = credit;
  r.confirmations = 10;
  return r;
}

// The process's time zone for the test's length.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (const char* before = std::getenv("TZ")) before_ = before;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed variable now; not every local time function is bound to
    // do so by itself. The zone belongs to the whole process, so two of these objects must nest
    // and not overlap in other ways.
    tzset();
  }
  ~TimeZone() {
    if (before_) setenv("TZ", before_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when the variable was not set at all, which the destructor restores by removing it.
  std::optional<std::string> before_;
};

TEST(HistoryTexts, EachTabShowsItsRows) {
  // Mined rows stand at both ends, so the filter has to skip over others and keep the order.
  const std::vector<HistoryRow> rows = {row_of("mined", 0, 25 * COIN), row_of("received", 0, COIN),
                                        row_of("sent", 2 * COIN, 0), row_of("to self", 1000, 0),
                                        row_of("mined", 0, 25 * COIN)};
  const struct {
    HistoryFilter filter;
    std::string_view tab;
    std::vector<std::size_t> shown;
  } cases[] = {
      {HistoryFilter::All, "All transactions", {0, 1, 2, 3, 4}},
      {HistoryFilter::Sent, "Sent", {2, 3}},  // "to self" under Sent, not under Received
      {HistoryFilter::Received, "Received", {1}},
      {HistoryFilter::Mined, "Mined", {0, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_filter_text(c.filter), c.tab);
    std::vector<std::size_t> got;
    // The matches point into rows, so subtracting the address of the first element gives back the
    // index. They are valid only while rows lives.
    for (const HistoryRow* r : history_filter_matches(rows, c.filter))
      got.push_back(static_cast<std::size_t>(r - rows.data()));  // references, in order
    EXPECT_EQ(got, c.shown) << c.tab;
  }
  // The rows are a temporary that ends with this statement, so just the emptiness of the result is
  // used.
  EXPECT_TRUE(history_filter_matches({row_of("received", 0, 1)}, HistoryFilter::Mined).empty());
}

TEST(HistoryTexts, Status) {
  // The cases fix which rule wins: a dead row has failed whatever its confirmations, then none at
  // all means processing, even for an immature row, then immaturity counts, and last the count up
  // to six.
  const struct {
    std::uint32_t confirmations;
    bool mature, dead;
    // Seconds for one block. Without it no waiting time can be worked out, and an immature row
    // reads just "Locked".
    std::optional<double> interval;
    const char* text;
  } cases[] = {
      {0, true, true, 600, "Failed"},
      {5, true, true, 600, "Failed"},
      {0, true, false, 600, "Processing"},
      {0, false, false, std::nullopt, "Processing"},
      {40, false, false, std::nullopt, "Locked"},
      {40, false, false, 600, "Unlocks in 10h"},
      {10, false, false, 600, "Unlocks in 15h"},
      {1, true, false, 600, "1/6 confirmed"},
      {5, true, false, std::nullopt, "5/6 confirmed"},
      {6, true, false, 600, "Confirmed"},
      {100, true, false, 600, "Confirmed"},
  };
  for (const auto& c : cases) {
    // Maturity comes at 100 confirmations: with 40 there are 60 blocks to go, at 600 seconds each
    // 10 hours; with 10 there are 90, or 15 hours.
    HistoryRow r = row_of("mined", 0, COIN);
    r.confirmations = c.confirmations;
    r.mature = c.mature;
    r.dead = c.dead;
    EXPECT_EQ(tx_status_text(r, c.interval), c.text) << c.confirmations;
  }
}

TEST(HistoryTexts, Description) {
  // Longer than the 40 bytes that are shown whole, so it is cut to its first 14 and last 8 with an
  // ellipsis between. The names of 40 and 41 letters below mark the two sides of that limit.
  const std::string address = "rklov1qz3hl0p5ndwq8v9xk2ndx3lvs5t2wgv0cd7h8e9fyq4jz6mkr0ls5rt7m";
  const struct {
    std::string kind, counterparty, note, text;
  } cases[] = {
      {"sent", address, "", "To rklov1qz3hl0p5\u20260ls5rt7m"},
      {"sent", "Ann", "", "To Ann"},
      {"sent", std::string(40, 'a'), "", "To " + std::string(40, 'a')},
      {"sent", std::string(41, 'a'), "", "To " + std::string(14, 'a') + "\u2026" + std::string(8, 'a')},
      {"sent", "Ann", "rent for May", "To Ann  \u00B7  rent for May"},
      {"mined", "", "", "Mined"},
      {"received", "", "", "Received"},
      {"received", "Your address", "", "Received"},
      {"received", "Shop", "", "Received in Shop"},
      {"to self", "", "", "Payment to yourself"},
      {"to self", "", "move", "Payment to yourself  \u00B7  move"},
  };
  for (const auto& c : cases) {
    // The amounts stay zero because the description does not depend on them.
    HistoryRow r = row_of(c.kind, 0, 0);
    r.counterparty = c.counterparty;
    r.note = c.note;
    EXPECT_EQ(tx_description(r), c.text) << c.kind << " " << c.counterparty;
  }
}

TEST(HistoryTexts, ALongNameIsShortenedBetweenCharacters) {
  // 20 two-byte letters (40 bytes) stay; 21 are cut where no letter breaks.
  const std::string greek20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\u03B1";
    return s;
  }();
  EXPECT_EQ(short_counterparty(greek20), greek20);
  // The last letter differs from the rest, so the result shows that the tail is taken from the
  // very end.
  const std::string greek21 = greek20 + "\u03B2";
  // Of the 42 bytes the first 14 are seven letters and the last 8 are four.
  EXPECT_EQ(short_counterparty(greek21), std::string("\u03B1\u03B1\u03B1\u03B1\u03B1\u03B1\u03B1") +
                                             "\u2026" + "\u03B1\u03B1\u03B1\u03B2");
  // A three-byte letter across byte 14 goes to neither side of the cut.
  const std::string mixed = "abcdefghijklm\u20AC" + std::string(30, 'x');
  // Thirteen plain letters come first, so byte 14 is the first of the three-byte letter and the
  // head has to stop at 13. The tail is 8 of the 30 letters x.
  EXPECT_EQ(short_counterparty(mixed), "abcdefghijklm\u2026xxxxxxxx");
}

TEST(HistoryTexts, Dates) {
  std::tm t{};
  // The tm structure counts years from 1900 and months from 0, so month 2 is March.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  EXPECT_EQ(format_time(t), "01 Mar 2025  14:05");
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    t.tm_mon = m;
    // Skips the two digits of the day and the blank after them.
    EXPECT_EQ(format_time(t).substr(3, 3), months[m]);
  }
  {
    // Each zone has its own block, so the earlier setting is restored before the next one is made.
    TimeZone utc("UTC");
    EXPECT_EQ(date_text(1740834300), "01 Mar 2025  13:05");
    EXPECT_EQ(date_text(0), "01 Jan 1970  00:00");
  }
  {
    // Standard time in winter, daylight time in summer.
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(date_text(1740834300), "01 Mar 2025  14:05");
    // This is 12:00 in UTC, two hours behind Berlin in summer; the winter case above differs by
    // one.
    EXPECT_EQ(date_text(1751371200), "01 Jul 2025  14:00");
  }
  // No calendar date: empty.
  EXPECT_EQ(date_text(std::numeric_limits<std::uint64_t>::max()), "");
  // Unlike the value before it, this one fits a signed 64-bit time, but its year, around 146
  // billion, is too large for the int in tm.
  EXPECT_EQ(date_text(std::uint64_t(1) << 62), "");
}

TEST(HistoryTexts, TheRowLabel) {
  TimeZone utc("UTC");
  // The debit gives the minus sign, and the 1000 units above two coins are the 0.00001 in the
  // label.
  HistoryRow sent = row_of("sent", 2 * COIN + 1000, 0);
  sent.counterparty = "Ann";
  sent.time = 1740834300;
  sent.confirmations = 3;
  EXPECT_EQ(history_row_label(sent, 600.0), "3/6 confirmed, 01 Mar 2025  13:05, To Ann, -2.00001 KLOV");
  HistoryRow block = row_of("mined", 0, 25 * COIN);
  block.confirmations = 40;
  block.mature = false;
  block.time = 1740834300;
  EXPECT_EQ(history_row_label(block, 600.0), "Unlocks in 10h, 01 Mar 2025  13:05, Mined, +25.00 KLOV");
  // Neither a date nor an amount: the date's place stays empty between its commas, and zero
  // without a debit is written with a plus and two decimals.
  HistoryRow odd = row_of("received", 0, 0);
  odd.time = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(history_row_label(odd, std::nullopt), "Confirmed, , Received, +0.00 KLOV");
}

}  // namespace
}  // namespace klov
