// What the history list says about a transaction: which rows each tab shows, the status,
// description and date texts, and the label of a line for the accessibility output. Pure
// functions; the TransactionDetails dialog uses the same texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/gui_app.h"
#include "wallet/history.h"

namespace klov {

// "All transactions", "Sent", "Received", "Mined".
std::string_view history_filter_text(HistoryFilter filter);
// Whether the row shows under the tab: Sent holds every row with a debit ("sent" and
// "to self"), Received and Mined their own kind.
bool history_filter_passes(const HistoryRow& row, HistoryFilter filter);
// The rows that pass, in list order, by reference.
std::vector<const HistoryRow*> history_filter_matches(const std::vector<HistoryRow>& rows,
                                                      HistoryFilter filter);

// "Failed", "Processing", "Locked", "Unlocks in 15h", "3/6 confirmed" or "Confirmed".
std::string tx_status_text(const HistoryRow& row, std::optional<double> block_interval);

// A counterparty of at most 40 bytes as it is; a longer one as its first 14 bytes, "…"
// and its last 8 bytes, never cutting a character in two.
std::string short_counterparty(std::string_view text);
// "To <counterparty>", "Mined", "Received", "Received in <label>" or "Payment to
// yourself", then "  ·  " and the note when there is one.
std::string tx_description(const HistoryRow& row);

// "01 Mar 2025  14:05": day, English month, year, two blanks, hour and minute.
std::string format_time(const std::tm& local);
// The row's time in the computer's time zone, through format_time; empty when the time
// is no calendar date the system can give.
std::string date_text(std::uint64_t unix_seconds);

// "<status>, <date>, <description>, <signed amount> KLOV": the debit with "-" when it is
// larger than the credit, else the credit with "+".
std::string history_row_label(const HistoryRow& row, std::optional<double> block_interval);

}  // namespace klov
