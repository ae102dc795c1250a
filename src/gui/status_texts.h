// The texts of the status bar: the miner's state with its running time and hash rate, and
// the counts of connections, blocks and transactions. Pure functions of a view and a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace klov {

struct StatusView;

// "0 H/s", "12 H/s", "1.50 kH/s", "2.35 MH/s", "1.00 GH/s": two decimals from a thousand
// up, none below.
std::string format_hash_rate(double rate);

// A running time in whole seconds: "59s", "1m", "1h 00m", "1d 01h".
std::string format_elapsed(std::uint64_t seconds);

// The miner's label: "Not mining" for "Off"; "Mining   " and the rate, or "Mining for ",
// the running time since mining_since, three blanks and the rate; any other status as it
// is.
std::string mining_text(const StatusView& view, std::chrono::steady_clock::time_point now);

// "1 transaction", "0 transactions".
std::string transactions_text(std::size_t count);
// "812 blocks", or "812 of 1950 blocks" while the chain catches up with its headers.
std::string blocks_text(const StatusView& view);
// "1 connection", "3 connections".
std::string connections_text(std::size_t count);

}  // namespace klov
