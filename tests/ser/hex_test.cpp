/*
 * Checks that hex is written in lowercase, read in either case, and refused outright for an odd
 * length or a non-hex character.
 */
#include "ser/hex.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  const Bytes bytes = {0x00, 0x1f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "001fa0ff");
  EXPECT_EQ(from_hex("001fa0ff"), bytes);
  EXPECT_EQ(from_hex("001FA0FF"), bytes);
  EXPECT_EQ(from_hex(""), Bytes{});
  for (std::string_view bad : {"0", "0g", "g0", "zz", "0\xff", " 0", "0x"})
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace klov
