// The address table: what the node knows of peer addresses (when each was seen, tried,
// last connected and how often it failed since), the routability test for announced
// addresses, which addresses may be dialled now and the choice of one, and the expiry of
// IP bans. The table and the ban map each live behind their own mutex in NetState; every
// function here that takes one expects the caller to hold that mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/socket_address.h"

namespace klov {

inline constexpr std::size_t MAX_ADDRESSES = 8'000;
// An address leaves the table at its 13th failure in a row.
inline constexpr std::uint32_t MAX_ADDRESS_FAILS = 12;

struct AddrInfo {
  std::uint64_t seen = 0;   // unix seconds: last announced, found or connected to
  std::uint64_t tried = 0;  // unix seconds of the last attempt; 0 = never
  std::uint64_t ok = 0;     // unix seconds of the last completed handshake; 0 = never
  std::uint32_t fails = 0;  // failed attempts since the last success
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

// Keyed hashing: peers choose the addresses.
using AddressTable = std::unordered_map<SocketAddress, AddrInfo>;
// IP address (no port) to the unix second until which it is banned.
using BanMap = std::unordered_map<IpAddress, std::uint64_t>;

// The first two bytes of an IPv4 address, the first four of an IPv6 address; a two-byte
// group never equals a four-byte one.
struct NetGroup {
  std::array<std::uint8_t, 4> bytes{};
  std::uint8_t size = 0;
  friend bool operator==(const NetGroup&, const NetGroup&) = default;
};
NetGroup network_group(const IpAddress& ip);

}  // namespace klov

template <>
struct std::hash<klov::NetGroup> {
  std::size_t operator()(const klov::NetGroup& g) const noexcept;
};

namespace klov {

// Inserts the address seen at `time`, or raises a known entry's `seen` to it (nothing
// else changes). A full table (8,000) first drops the never-successful entry seen
// longest ago (the first met on a tie); when every entry has succeeded, nothing is
// dropped and the new address is not added. Requires: the table's mutex held.
void add_address(AddressTable& table, const SocketAddress& addr, std::uint64_t time);

// One failed attempt at the address, if it is in the table: the 13th since its last
// success removes it, an earlier one adds 1 to `fails` (and so to its back-off).
// Requires: the table's mutex held.
void count_failed_attempt(AddressTable& table, const SocketAddress& addr);

// A public unicast address: IPv6 in 2000::/3 only; IPv4 except 0/8, 10/8, 100.64/10,
// 127/8, 169.254/16, 172.16/12, 192.0.2/24, 192.168/16, 198.51.100/24, 203.0.113/24,
// 224/4 and 240/4.
bool is_routable(const IpAddress& ip);

struct EligibilityContext {
  std::uint64_t now = 0;    // unix seconds
  bool group_test = true;   // off on the regression-test network
  std::unordered_set<NetGroup> used_groups;  // groups of the outbound peers
};

// Not before tried + 30 s x 2^min(fails, 10) (a sum past the u64 range never), and, with
// the group test on, not in a used group.
bool address_eligible(const EligibilityContext& context, const SocketAddress& addr,
                      const AddrInfo& info);
// The entries that pass, in the table's order. Requires: the table's mutex held.
std::vector<std::pair<SocketAddress, AddrInfo>> eligible_addresses(const AddressTable& table,
                                                                   const EligibilityContext& context);
// At most one address to dial from the random number r: when r is odd or no eligible
// address has ever worked, eligible entry (r >> 1) mod count; else proven entry
// (r >> 1) mod count. Requires: the table's mutex held.
std::optional<SocketAddress> choose_candidate(const AddressTable& table,
                                              const EligibilityContext& context, std::uint64_t r);

// Removes every ban whose deadline is at or before now. Requires: the ban mutex held.
void expire_bans(BanMap& bans, std::uint64_t now);

}  // namespace klov
