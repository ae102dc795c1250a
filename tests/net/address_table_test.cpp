/*
 * Checks how the table of known peer addresses is filled, filtered and drawn from. add_address
 * stores entries and, in a full table, picks the one to replace; address_eligible decides whether
 * an entry may be tried now, by back-off and network group; choose_candidate turns a draw into one
 * of the eligible addresses. Time and the draw are passed in as plain numbers, so each boundary
 * can be hit exactly. An AddrInfo literal reads seen, tried, ok, fails.
 */
#include "net/address_table.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(AddressTable, AddKeepsTheNewestSeen) {
  AddressTable table;
  add_address(table, sa("8.8.8.8:9483"), 100);
  add_address(table, sa("8.8.8.8:9483"), 50);
  EXPECT_EQ(table.at(sa("8.8.8.8:9483")), (AddrInfo{100, 0, 0, 0}));
  table.at(sa("8.8.8.8:9483")).fails = 3;
  add_address(table, sa("8.8.8.8:9483"), 200);
  // Only the seen time moves on; the failure count survives being heard of again.
  EXPECT_EQ(table.at(sa("8.8.8.8:9483")), (AddrInfo{200, 0, 0, 3}));
  // Another port is another entry.
  add_address(table, sa("8.8.8.8:9484"), 1);
  EXPECT_EQ(table.size(), 2u);
}

SocketAddress numbered(std::uint32_t i) {
  return SocketAddress{IpAddress::v4({11, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}), 9483};
}

TEST(AddressTable, FullTableReplacesTheOldestNeverSuccessful) {
  AddressTable table;
  for (std::uint32_t i = 0; i < MAX_ADDRESSES; ++i) add_address(table, numbered(i), 1000 + i);
  // The oldest of all has worked once: it stays, the next oldest goes.
  table.at(numbered(0)).ok = 5;
  // The newcomer's seen time, 7, is older than all others, yet it still gets in: only entries
  // already present are weighed for removal.
  add_address(table, sa("9.9.9.9:9483"), 7);
  EXPECT_EQ(table.size(), MAX_ADDRESSES);
  EXPECT_TRUE(table.contains(numbered(0)));
  EXPECT_FALSE(table.contains(numbered(1)));
  EXPECT_EQ(table.at(sa("9.9.9.9:9483")).seen, 7u);
  // When every entry has worked, nothing is dropped and nothing added.
  for (auto& [addr, info] : table) info.ok = 1;
  add_address(table, sa("9.9.9.10:9483"), 8);
  EXPECT_EQ(table.size(), MAX_ADDRESSES);
  EXPECT_FALSE(table.contains(sa("9.9.9.10:9483")));
}

TEST(AddressTable, Routability) {
  for (const char* text : {"100.128.0.1", "172.32.0.1", "8.8.8.8", "192.0.0.1", "198.18.0.1",
                           "100.63.255.255", "223.255.255.255", "2001:db8::1", "3fff::1"})
    EXPECT_TRUE(is_routable(ip(text))) << text;
  for (const char* text : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.255", "127.0.0.1",
                           "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.0.2.1", "192.168.1.1",
                           "198.51.100.1", "203.0.113.1", "224.0.0.1", "239.255.255.255", "240.0.0.1",
                           "255.255.255.255", "::1", "fe80::1", "fd00::1", "ff02::1", "::ffff:8.8.8.8",
                           "4000::1", "1fff::1"})
    EXPECT_FALSE(is_routable(ip(text))) << text;
}

TEST(AddressTable, NetworkGroups) {
  EXPECT_EQ(network_group(ip("203.0.114.7")), network_group(ip("203.0.1.1")));
  EXPECT_NE(network_group(ip("203.0.114.7")), network_group(ip("203.1.114.7")));
  EXPECT_EQ(network_group(ip("2001:db8::1")), network_group(ip("2001:db8:ffff::2")));
  // Every IPv4-mapped address shares one group, and it is not the IPv4 group 0.0.
  EXPECT_EQ(network_group(ip("::ffff:1.2.3.4")), network_group(ip("::ffff:9.9.9.9")));
  EXPECT_NE(network_group(ip("::ffff:1.2.3.4")), network_group(ip("0.0.1.1")));
}

// The wait after a try is 30 s doubled per failure, up to ten doublings: 30 * 8 = 240 for three,
// 30 * 1,024 = 30,720 for ten or more. The second at which the wait ends already counts as
// eligible.
TEST(AddressTable, BackOffDoublesToItsCap) {
  EligibilityContext ctx{1'000'000, false, {}};
  const SocketAddress a = sa("8.8.8.8:9483");
  // 3 failures: 240 s.
  EXPECT_FALSE(address_eligible(ctx, a, {0, ctx.now - 200, 0, 3}));
  EXPECT_FALSE(address_eligible(ctx, a, {0, ctx.now - 239, 0, 3}));
  EXPECT_TRUE(address_eligible(ctx, a, {0, ctx.now - 240, 0, 3}));
  EXPECT_TRUE(address_eligible(ctx, a, {0, ctx.now - 241, 0, 3}));
  EXPECT_TRUE(address_eligible(ctx, a, {0, ctx.now - 30, 0, 0}));
  EXPECT_FALSE(address_eligible(ctx, a, {0, ctx.now - 29, 0, 0}));
  // From 10 failures on, 30,720 s.
  for (std::uint32_t fails : {10u, 11u, 12u, 4'000'000'000u}) {
    EXPECT_FALSE(address_eligible(ctx, a, {0, ctx.now - 30'719, 0, fails}));
    EXPECT_TRUE(address_eligible(ctx, a, {0, ctx.now - 30'720, 0, fails}));
  }
  // A tried time near the top of the range never comes due.
  ctx.now = UINT64_MAX;
  // Adding 30 to this time would wrap round to 19 and look long past; 30 before the maximum still
  // fits and is due at once.
  EXPECT_FALSE(address_eligible(ctx, a, {0, UINT64_MAX - 10, 0, 0}));
  EXPECT_TRUE(address_eligible(ctx, a, {0, UINT64_MAX - 30, 0, 0}));
}

TEST(AddressTable, GroupTest) {
  EligibilityContext ctx{1'000'000, true, {network_group(ip("203.0.114.7"))}};
  EXPECT_FALSE(address_eligible(ctx, sa("203.0.9.9:1"), {}));
  EXPECT_TRUE(address_eligible(ctx, sa("203.1.9.9:1"), {}));
  ctx.group_test = false;  // the regression-test network
  EXPECT_TRUE(address_eligible(ctx, sa("203.0.9.9:1"), {}));
}

TEST(AddressTable, CandidateChoice) {
  AddressTable table;
  EligibilityContext ctx{1'000'000, false, {}};
  EXPECT_EQ(choose_candidate(table, ctx, 0), std::nullopt);
  table[sa("8.8.8.1:1")] = {1, 0, 0, 0};
  table[sa("8.8.8.2:1")] = {1, 0, 500, 0};           // proven
  // Tried one second ago with a wait of 30, so being proven does not help it: the even draws below
  // must pass it over.
  table[sa("8.8.8.3:1")] = {1, ctx.now - 1, 900, 0};  // proven, backing off
  const auto eligible = eligible_addresses(table, ctx);
  ASSERT_EQ(eligible.size(), 2u);
  // An even draw takes the proven list, an odd one the eligible list.
  for (std::uint64_t r = 0; r < 16; r += 2) EXPECT_EQ(choose_candidate(table, ctx, r), sa("8.8.8.2:1"));
  // The low bit picks the list and the rest the index: r = 3 gives 1, r = 5 gives 2 % 2 = 0.
  for (std::uint64_t r = 1; r < 16; r += 2)
    EXPECT_EQ(choose_candidate(table, ctx, r), eligible[(r >> 1) % 2].first);
  // Without proven entries every draw goes to the eligible list.
  table.erase(sa("8.8.8.2:1"));
  EXPECT_EQ(choose_candidate(table, ctx, 4), sa("8.8.8.1:1"));
}

TEST(AddressTable, ExpireBans) {
  // A ban ends at its own time: 99 and 100 go at time 100, 101 stays.
  BanMap bans{{ip("1.1.1.1"), 99}, {ip("1.1.1.2"), 100}, {ip("::5"), 101}};
  expire_bans(bans, 100);
  EXPECT_EQ(bans, (BanMap{{ip("::5"), 101}}));
}

}  // namespace
}  // namespace klov
