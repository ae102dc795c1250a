// What the history list says about a transaction, as far as the TransactionDetails
// dialog uses the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wallet/history.h"

namespace klov {

// "Failed", "Processing", "Locked", "Unlocks in 15h", "3/6 confirmed" or "Confirmed".
std::string tx_status_text(const HistoryRow& row, std::optional<double> block_interval);

// The row's time in the computer's time zone as "01 Mar 2025  14:05"; empty when the
// time is no calendar date the system can give.
std::string date_text(std::uint64_t unix_seconds);

}  // namespace klov
