/*
 * Checks how addresses are written and parsed: a network prefix, a separator, a version value, the
 * five-bit values of a key hash and a checksum. Derived keys go through encode_address and back,
 * and a table pairs each odd or damaged text with the exact hash or message parse_address must
 * give. Where encode_address would not produce the text needed, the tests build it with the bech32
 * functions, so the checksum is valid and parsing gets as far as the later checks.
 */
#include "crypto/address.h"

#include <gtest/gtest.h>

#include <variant>

#include "crypto/bech32m.h"
#include "test_util.h"

namespace klov {
namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

const std::string kTypo(kAddressTypoText);

// A bech32m text with the given version value followed by `count` data values.
std::string with_values(std::string_view prefix, int version, std::size_t count) {
  // Parentheses make this count copies of 3; braces would make a two-element list. The version
  // goes in front because it is the first data value.
  Bytes values(count, 3);
  values.insert(values.begin(), static_cast<std::uint8_t>(version));
  return bech32::encode(prefix, values);
}

TEST(Address, RoundTripsEveryKeyHash) {
  for (std::uint8_t i = 0; i < 6; ++i) {
    const KeyHash kh = key_hash(derive_keypair(seed_of(i), i).public_key);
    for (std::string_view prefix : {"klov", "tklov", "rklov"}) {
      const std::string addr = encode_address(prefix, kh);
      // 52 is the separator, the version, 44 hash values and 6 checksum characters, so a klov
      // address has 56 characters. The bech32 alphabet writes version 0 as q, hence 1q after the
      // prefix.
      EXPECT_EQ(addr.size(), prefix.size() + 52) << addr;
      EXPECT_EQ(addr.substr(0, prefix.size() + 2), std::string(prefix) + "1q") << addr;
      const auto back = parse_address(prefix, addr);
      ASSERT_TRUE(back.has_value()) << addr << ": " << back.error();
      // Only 220 bits of the hash are in the text, so equality also needs the last four bits from
      // key_hash to be zero.
      EXPECT_EQ(*back, kh);
    }
  }
}

TEST(Address, ParseCases) {
  const KeyHash kh = key_hash(derive_keypair(seed_of(9), 0).public_key);
  const std::string addr = encode_address("klov", kh);
  std::string upper = addr;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_upper = addr;
  // The search starts at 5, just past klov1, where the version's q stands, so that letter is the
  // one raised. Mixed case is refused although all capitals are accepted.
  const std::size_t letter = one_upper.find_first_of("acdefghjklmnpqrstuvwxyz", 5);
  ASSERT_NE(letter, std::string::npos);
  one_upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(one_upper[letter])));
  std::string bad_checksum = addr;
  // Picks a character other than the present one, so the text is sure to change.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  Bytes kh_values = bech32::bytes_to_values(kh.view());
  // Drops the value left over after the first 44 and puts version 0 in front, the layout of a real
  // address. Only the checksum is then of the wrong kind.
  kh_values.pop_back();
  kh_values.insert(kh_values.begin(), 0);
  const std::string as_bech32 = bech32::encode("klov", kh_values, bech32::Encoding::Bech32);

  // 4 + 1 + 1 + n + 6 characters.
  const std::string at_limit = with_values("klov", 0, 1011);
  const std::string over_limit = with_values("klov", 0, 1012);
  // Pins the two texts to either side of the limit: at 1,023 characters the text is read and found
  // to have the wrong length, at 1,024 it is already a typo.
  ASSERT_EQ(at_limit.size(), 1023u);
  ASSERT_EQ(over_limit.size(), 1024u);

  using Want = std::variant<KeyHash, std::string>;
  // want holds a KeyHash if the text must parse, otherwise the exact message.
  struct Case {
    const char* what;
    std::string prefix, text;
    Want want;
  };
  // The rows also fix the order of checks. Outer space goes before the length is measured, so
  // 2,000 trailing spaces do no harm. Version 31 with no further values gives the newer-version
  // text, so the version is judged before the number of values. klov1qqqqq has five characters
  // after the separator, too few for a checksum of six, and is a typo.
  const Case cases[] = {
      {"as written", "klov", addr, kh},
      {"all capitals", "klov", upper, kh},
      {"ASCII space around", "klov", " \t" + addr + "\r\n", kh},
      {"Unicode space around", "klov", "\u00a0\u2003" + addr + "\u3000", kh},
      {"trailing space beyond 1,023", "klov", addr + std::string(2000, ' '), kh},
      {"one letter in upper case", "klov", one_upper, kTypo},
      {"checksum changed", "klov", bad_checksum, kTypo},
      {"bech32 checksum", "klov", as_bech32, kTypo},
      {"space inside", "klov", addr.substr(0, 20) + " " + addr.substr(20), kTypo},
      {"no separator", "klov", "klovqqqqqqqqqqqqq", kTypo},
      {"empty text", "klov", "", kTypo},
      {"only space", "klov", " \u00a0 ", kTypo},
      {"five characters after the separator", "klov", "klov1qqqqq", kTypo},
      {"empty prefix", "klov", bech32::encode("", Bytes(45, 0)), kTypo},
      {"non-ASCII prefix", "klov", bech32::encode("kl\xc3\xb6v", Bytes(45, 0)), kTypo},
      {"1,024 characters", "klov", over_limit, kTypo},
      {"1,023 characters", "klov", at_limit, std::string(kAddressWrongLengthText)},
      {"other network", "tklov", addr,
       "This address belongs to a different network (expected one starting with tklov1)."},
      {"main network expected", "klov", encode_address("rklov", kh),
       "This address belongs to a different network (expected one starting with klov1)."},
      {"no data values", "klov", bech32::encode("klov", {}), std::string(kAddressEmptyText)},
      {"version 1", "klov", with_values("klov", 1, 44), std::string(kAddressNewerVersionText)},
      {"version 31", "klov", with_values("klov", 31, 0), std::string(kAddressNewerVersionText)},
      {"43 values", "klov", with_values("klov", 0, 43), std::string(kAddressWrongLengthText)},
      {"45 values", "klov", with_values("klov", 0, 45), std::string(kAddressWrongLengthText)},
      {"version only", "klov", with_values("klov", 0, 0), std::string(kAddressWrongLengthText)},
  };
  for (const auto& c : cases) {
    const auto got = parse_address(c.prefix, c.text);
    if (const auto* want_kh = std::get_if<KeyHash>(&c.want)) {
      // ASSERT and not EXPECT, because the next line dereferences got, which is undefined when it
      // holds an error.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *want_kh) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.what;
    }
  }
}

// 44 values of 5 bits fill the first 220 bits of the KeyHash, most significant first.
TEST(Address, BitOrder) {
  // Index 0 is the version, so hash value j is at index j + 1. Index 44 covers bits 215 to 219,
  // and its two low bits are 218 and 219. Byte 27 starts at bit 216, which puts them at 0x20 and
  // 0x10, together 0x30.
  Bytes values(45, 0);
  values[1] = 0b10000;   // bit 0 of the hash
  values[44] = 0b00011;  // bits 218 and 219
  const auto kh = parse_address("klov", bech32::encode("klov", values));
  ASSERT_TRUE(kh.has_value());
  KeyHash want;
  want.bytes[0] = 0x80;
  want.bytes[27] = 0x30;
  EXPECT_EQ(*kh, want);
}

TEST(Address, EncodesOtherProgramsWhole) {
  Bytes tail_bits(28, 0xAB);  // low nibble of the last byte is not zero
  // 20 bytes are 160 bits, exactly 32 values with no padding; the 28 bytes above are 224 bits and
  // need a padded 45th value.
  const Bytes short_program(20, 0x5C);
  for (const Bytes& program : {tail_bits, short_program}) {
    const std::string text = encode_address("klov", 2, program);
    // Read with the plain decoder, because parse_address gives version values other than 0, such
    // as 1 and 31 above, the newer-version message instead of the data.
    const auto d = bech32::decode(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->encoding, bech32::Encoding::Bech32m);
    Bytes want = bech32::bytes_to_values(program);
    want.insert(want.begin(), 2);
    EXPECT_EQ(d->values, want) << text;
    EXPECT_EQ(text, bech32::encode("klov", want));
  }
  // 57 characters, one more than a key hash address: the 45th value, which holds the low nibble,
  // is kept.
  EXPECT_EQ(encode_address("klov", 2, tail_bits).size(), 4 + 1 + 1 + 45 + 6u);
}

}  // namespace
}  // namespace klov
