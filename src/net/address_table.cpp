/*
 * Keeps a bounded table of peer addresses and picks from it the next one to dial. Failures
 * lengthen an address's back-off until it is dropped, and choose_candidate draws only from entries
 * that pass the back-off and network group tests. Time, randomness and the used groups all come in
 * as arguments, and the functions take no lock themselves.
 */
#include "net/address_table.h"

#include <algorithm>
#include <cstring>

#include "ser/keyed_hash.h"

namespace klov {

// Unused bytes stay zero and `size` takes part in equality: IPv4 32.1.x.x and IPv6 2001:0::/32
// both give the bytes 32, 1, 0, 0 and differ only in size.
NetGroup network_group(const IpAddress& ip) {
  NetGroup g;
  const auto octets = ip.octets();
  g.size = ip.is_v4() ? 2 : 4;
  std::memcpy(g.bytes.data(), octets.data(), g.size);
  return g;
}

void add_address(AddressTable& table, const SocketAddress& addr, std::uint64_t time) {
  if (auto it = table.find(addr); it != table.end()) {
    // Reports can arrive out of order, so an older time must not move `seen` back.
    it->second.seen = std::max(it->second.seen, time);
    return;
  }
  // The linear scan for a victim runs only for a new address on a full table; a known one has
  // returned above.
  if (table.size() >= MAX_ADDRESSES) {
    auto victim = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.ok != 0) continue;
      if (victim == table.end() || it->second.seen < victim->second.seen) victim = it;
    }
    // Addresses that have worked are worth more than one only heard of.
    if (victim == table.end()) return;
    table.erase(victim);
  }
  table.emplace(addr, AddrInfo{time, 0, 0, 0});
}

void count_failed_attempt(AddressTable& table, const SocketAddress& addr) {
  const auto it = table.find(addr);
  if (it == table.end()) return;
  // The test comes before the increment: failures 1 to 12 are counted, and the 13th finds 12 and
  // erases the entry.
  if (it->second.fails >= MAX_ADDRESS_FAILS) table.erase(it);
  else ++it->second.fails;
}

bool is_routable(const IpAddress& ip) {
  const auto b = ip.octets();
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass.
  if (!ip.is_v4()) return (b[0] & 0xE0) == 0x20;
  const auto in = [&](std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, int bits) {
    const std::uint32_t value = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                std::uint32_t(b[2]) << 8 | b[3];
    const std::uint32_t net = std::uint32_t(a0) << 24 | std::uint32_t(a1) << 16 | std::uint32_t(a2) << 8;
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - bits);
    return (value & mask) == net;
  };
  return !(in(0, 0, 0, 8) || in(10, 0, 0, 8) || in(100, 64, 0, 10) || in(127, 0, 0, 8) ||
           in(169, 254, 0, 16) || in(172, 16, 0, 12) || in(192, 0, 2, 24) || in(192, 168, 0, 16) ||
           in(198, 51, 100, 24) || in(203, 0, 113, 24) || in(224, 0, 0, 4) || in(240, 0, 0, 4));
}

bool address_eligible(const EligibilityContext& context, const SocketAddress& addr,
                      const AddrInfo& info) {
  // No failures give 30 s, 3 give 240 s, and 10 or more give 30,720 s, about eight and a half
  // hours.
  const std::uint64_t backoff = std::uint64_t(30) << std::min<std::uint32_t>(info.fails, 10);
  // A tried time near the top of the range (an edited file) never comes due.
  if (info.tried > UINT64_MAX - backoff) return false;
  if (context.now < info.tried + backoff) return false;
  if (!context.group_test) return true;
  return !context.used_groups.contains(network_group(addr.ip));
}

std::vector<std::pair<SocketAddress, AddrInfo>> eligible_addresses(const AddressTable& table,
                                                                   const EligibilityContext& context) {
  std::vector<std::pair<SocketAddress, AddrInfo>> out;
  for (const auto& [addr, info] : table)
    if (address_eligible(context, addr, info)) out.emplace_back(addr, info);
  return out;
}

std::optional<SocketAddress> choose_candidate(const AddressTable& table,
                                              const EligibilityContext& context, std::uint64_t r) {
  const auto eligible = eligible_addresses(table, context);
  std::vector<SocketAddress> proven;
  for (const auto& [addr, info] : eligible)
    if (info.ok != 0) proven.push_back(addr);
  // The low bit of r chooses the list and the rest the index, so the two choices use separate
  // bits. r = 7 with 5 eligible entries takes index 3; r = 6 with 2 proven ones takes index 3 mod
  // 2 = 1.
  const std::uint64_t pick = r >> 1;
  if ((r & 1) != 0 || proven.empty()) {
    // Proven entries are a subset of the eligible ones, so an empty eligible list always lands in
    // this branch and neither modulo divides by zero.
    if (eligible.empty()) return std::nullopt;
    return eligible[pick % eligible.size()].first;
  }
  return proven[pick % proven.size()];
}

void expire_bans(BanMap& bans, std::uint64_t now) {
  std::erase_if(bans, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace klov

std::size_t std::hash<klov::NetGroup>::operator()(const klov::NetGroup& g) const noexcept {
  // The size and all four bytes are hashed, the same fields equality compares, so equal groups
  // hash alike.
  std::array<std::uint8_t, 5> key{};
  key[0] = g.size;
  std::memcpy(key.data() + 1, g.bytes.data(), 4);
  return klov::keyed_hash(key);
}
