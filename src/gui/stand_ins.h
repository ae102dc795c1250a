// What the dialogs use of the pages that are still to come (the status bar's hash rate,
// the history list's status and date texts, the main page's copy button), written here
// to those pages' rules until the pages bring their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wallet/history.h"

namespace klov {

class GuiApp;

// "12 H/s", "1.50 kH/s", "2.35 MH/s", "3.00 GH/s".
std::string format_hash_rate(double rate);
// "Failed", "Processing", "Locked", "Unlocks in 15h", "3/6 confirmed" or "Confirmed".
std::string tx_status_text(const HistoryRow& row, std::optional<double> block_interval);
// The local date and time of a unix time as "01 Mar 2025  14:05"; empty when it is no
// calendar date.
std::string tx_date_text(std::uint64_t time);
// "Copy", or "Copied" for 1.5 s after this text was copied; at least 76 points wide.
// True in the frame in which it was clicked (the text is copied then).
bool copy_button(GuiApp& app, std::string_view text);

}  // namespace klov
