/*
 * Checks the decoder against hand-written bytes: compact sizes, byte strings, counts and
 * fixed-width integers, then the error texts. Sizes are also encoded and read back, so both
 * directions must agree with the listed bytes. A Reader moves forward as it reads, so the order of
 * calls on a shared one matters.
 */
#include "ser/reader.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace klov {
namespace {

using test::hex;

TEST(CompactSize, WritesShortestForm) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // The values sit on both sides of a change in width: 252 is the last to fit one byte, while 253
  // needs the prefix fd and two bytes, low byte first.
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295, "feffffffff"},
      {4294967296, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_compact_size(out, c.value);
    EXPECT_EQ(to_hex(out), c.bytes) << c.value;
    EXPECT_EQ(out.size(), compact_size_len(c.value));
    Reader r(out);
    EXPECT_EQ(r.read_compact_size(), c.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(CompactSize, RefusesLongFormsAndShortInput) {
  struct Case {
    std::string bytes;
    DecodeError error;
  };
  // The first three spell a value that fits a narrower form, as fdfc00 does for 252. The next
  // three stop one byte short of the width their prefix asks for.
  const Case cases[] = {
      {"fdfc00", DecodeError::NonCanonicalSize},
      {"feffff0000", DecodeError::NonCanonicalSize},
      {"ffffffffff00000000", DecodeError::NonCanonicalSize},
      {"fd01", DecodeError::UnexpectedEnd},
      {"fe010203", DecodeError::UnexpectedEnd},
      {"ff01020304050607", DecodeError::UnexpectedEnd},
      {"", DecodeError::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    Bytes in = hex(c.bytes);
    Reader r(in);
    EXPECT_EQ(r.read_compact_size(), std::unexpected(c.error)) << c.bytes;
  }
  Bytes ok = hex("fdfd00");
  EXPECT_EQ(Reader(ok).read_compact_size(), 253u);
  Bytes ok2 = hex("fe00000100");
  EXPECT_EQ(Reader(ok2).read_compact_size(), 65536u);
}

TEST(Reader, ByteStringTestsMaximumBeforeLength) {
  // The prefix 0x41 claims 65 bytes but three follow, so both errors apply and the maximum must
  // win.
  Bytes too_long = hex("41010203");
  EXPECT_EQ(Reader(too_long).read_bytes(64), std::unexpected(DecodeError::BytesTooLong));
  Bytes short_input = hex("04010203");
  EXPECT_EQ(Reader(short_input).read_bytes(64), std::unexpected(DecodeError::UnexpectedEnd));
  Bytes empty = hex("00");
  EXPECT_EQ(Reader(empty).read_bytes(0), Bytes{});
  Bytes three = hex("03010203ff");
  Reader r(three);
  EXPECT_EQ(r.read_bytes(3), hex("010203"));
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(Reader, CountIsTestedAgainstBytesLeft) {
  // Two elements of 42 bytes need 84, and 83 follow the count until push_back adds the last.
  Bytes in(1 + 83, 0);
  in[0] = 2;
  EXPECT_EQ(Reader(in).read_count(42), std::unexpected(DecodeError::CountExceedsData));
  in.push_back(0);
  EXPECT_EQ(Reader(in).read_count(42), 2u);
  // A forged huge count never passes, whatever the element size.
  Bytes forged = hex("ffffffffffffffffff");
  // A zero element size makes the product zero, so multiplying alone would let this count through.
  EXPECT_EQ(Reader(forged).read_count(0), std::unexpected(DecodeError::CountExceedsData));
  EXPECT_EQ(Reader(forged).read_count(UINT64_MAX),
            std::unexpected(DecodeError::CountExceedsData));
}

TEST(Reader, FixedWidthReadsAndTheEnd) {
  Bytes in = hex("0102030405060708090a0b0c0d");
  Reader r(in);
  EXPECT_EQ(r.read_u8(), 0x01);
  EXPECT_EQ(r.read_u32(), 0x05040302u);
  EXPECT_EQ(r.read_u64(), 0x0d0c0b0a09080706u);
  EXPECT_EQ(r.read_u8(), std::unexpected(DecodeError::UnexpectedEnd));
  EXPECT_TRUE(r.expect_end());
  Bytes two = hex("0102");
  Reader r2(two);
  EXPECT_EQ(r2.read_u32(), std::unexpected(DecodeError::UnexpectedEnd));
  // The failed four-byte read must leave input unread, or expect_end would succeed here.
  EXPECT_EQ(r2.expect_end(), std::unexpected(DecodeError::TrailingData));
}

TEST(DecodeError, Texts) {
  EXPECT_EQ(display(DecodeError::UnexpectedEnd), "decode error: unexpected end of data");
  EXPECT_EQ(display(DecodeError::NonCanonicalSize), "decode error: non-canonical size");
  EXPECT_EQ(display(DecodeError::BytesTooLong), "decode error: byte string too long");
  EXPECT_EQ(display(DecodeError::CountExceedsData), "decode error: count exceeds data");
  EXPECT_EQ(display(DecodeError::TrailingData), "decode error: trailing data");
}

}  // namespace
}  // namespace klov
