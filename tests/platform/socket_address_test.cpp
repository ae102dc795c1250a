/*
 * Checks the text form of socket addresses in both directions, then the comparisons that IP
 * addresses need as keys. Accepted text must print back in its standard form, while near misses
 * such as a missing port or unbracketed IPv6 must be refused. The last test covers IPv4 addresses
 * mapped into IPv6, the loopback ranges, and hashing.
 */
#include "platform/socket_address.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace klov {
namespace {

TEST(SocketAddress, TextRoundTrips) {
  for (const char* text : {"1.2.3.4:9483", "0.0.0.0:0", "255.255.255.255:65535", "[::1]:29483",
                           "[2001:db8::1]:80", "[::ffff:1.2.3.4]:7", "[fe80::1:2]:1"}) {
    auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
  // The standard text: lower case, the longest run of zeros shortened.
  EXPECT_EQ(SocketAddress::parse("[2001:DB8:0:0:0:0:0:1]:80")->to_string(), "[2001:db8::1]:80");
}

TEST(SocketAddress, RefusesOtherForms) {
  for (const char* text : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+1",
                           "1.2.3.4:123456", "[1.2.3.4]:80", "::1:80", "[::1]", "[::1]:x",
                           "01.2.3.4:80", "1.2.3:80", "host:80", "[::1%1]:80", " 1.2.3.4:80",
                           "[[::1]]:80"}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
  EXPECT_EQ(SocketAddress::parse("1.2.3.4:00080")->port, 80);
}

TEST(IpAddress, MappedLoopbackAndFamilies) {
  const auto mapped = *IpAddress::parse("::ffff:10.0.0.1");
  EXPECT_FALSE(mapped.is_v4());
  EXPECT_EQ(mapped.unmapped(), *IpAddress::parse("10.0.0.1"));
  EXPECT_EQ(IpAddress::parse("10.0.0.1")->to_v6_bytes(), mapped.to_v6_bytes());
  EXPECT_EQ(IpAddress::parse("::1")->unmapped(), *IpAddress::parse("::1"));

  EXPECT_TRUE(IpAddress::parse("127.0.0.5")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("127.255.255.255")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("128.0.0.1")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
  // The loopback test does not look through the mapping, so a caller holding a mapped address has
  // to take unmapped() first.
  EXPECT_FALSE(IpAddress::parse("::ffff:127.0.0.1")->is_loopback());

  // 1.2.3.4 and the IPv6 address whose first bytes are 1.2.3.4 are different keys.
  const auto v4 = *IpAddress::parse("1.2.3.4");
  // Its bytes are 01 02 03 04 and then twelve zeros, so equality has to take the family into
  // account as well as the bytes.
  const auto v6 = *IpAddress::parse("102:304::");
  EXPECT_NE(v4, v6);
  std::unordered_set<IpAddress> set{v4, v6, v4};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace klov
