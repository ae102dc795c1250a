/*
 * Checks the string codec against JSON vectors and against strings built in place. The vector
 * tests load one document, pick a group by name and compare what decode() returns with the
 * recorded fields. segwit_script() adds the address rules to decode(), so address vectors can be
 * followed down to their script bytes. The last two tests need no vectors: they probe length and
 * case limits, and the regrouping of bytes into 5-bit values.
 */
#include "crypto/bech32m.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace klov {
namespace {

using bech32::Encoding;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into doc, so callers keep doc in a local while they loop over it. A missing
// group throws, so a misspelt name fails the test rather than looping over nothing.
const nlohmann::json& group(const nlohmann::json& doc, const std::string& name) {
  for (const auto& g : doc["groups"])
    if (g["name"] == name) return g;
  throw std::runtime_error("no group " + name);
}

// A label that is neither kind gives nullopt, which SegwitAddressVectors takes to mean that
// decode() must refuse the address.
std::optional<Encoding> checksum_kind(const std::string& derived) {
  if (derived == "bech32") return Encoding::Bech32;
  if (derived == "bech32m") return Encoding::Bech32m;
  return std::nullopt;
}

// BIP-173/350 segwit rules on top of the string decoder, as the BIP states them, to run
// the address vectors through decode().
std::optional<Bytes> segwit_script(const std::string& address) {
  auto d = bech32::decode(address);
  // The emptiness check has to come before values[0] is read as the version.
  if (!d || (d->hrp != "bc" && d->hrp != "tb") || d->values.empty()) return std::nullopt;
  // decode() sets no overall length limit, as StringRules shows, so the limit for addresses is
  // applied here.
  if (address.size() > 90) return std::nullopt;
  const unsigned version = d->values[0];
  if (version > 16) return std::nullopt;
  // Version 0 must come with Bech32 and versions 1 to 16 with Bech32m. Comparing the two booleans
  // refuses both mismatches.
  if ((version == 0) != (d->encoding == Encoding::Bech32)) return std::nullopt;
  Bytes program;
  // Regroups 5-bit values into bytes, high bits first. Values 31, 28 make acc 1020 with 10 bits
  // held; 1020 >> 2 gives 0xFF and leaves 2 zero bits. Old high bits stay in acc but are dropped
  // by the cast.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 1; i < d->values.size(); ++i) {
    acc = (acc << 5) | d->values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      program.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Five or more bits left over would mean a superfluous value, and padding must be zero. A
  // 32-byte program takes 52 values, 260 bits, leaving 4.
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (program.size() < 2 || program.size() > 40) return std::nullopt;
  if (version == 0 && program.size() != 20 && program.size() != 32) return std::nullopt;
  // Version 0 gives opcode 0x00, version 1 gives 0x51 and version 16 gives 0x60.
  Bytes script = {static_cast<std::uint8_t>(version ? 0x50 + version : 0),
                  static_cast<std::uint8_t>(program.size())};
  script.insert(script.end(), program.begin(), program.end());
  return script;
}

TEST(Bech32m, ValidStringsDecodeAndReencode) {
  const auto doc = test::load_vectors("bech32m_bip350.json");
  for (const auto& t : group(doc, "valid_bech32m")["tests"]) {
    const std::string s = t["string"];
    const auto d = bech32::decode(s);
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(d->encoding, Encoding::Bech32m) << s;
    EXPECT_EQ(d->hrp, t["derived_hrp"].get<std::string>()) << s;
    EXPECT_EQ(d->values, t["derived_data5"].get<Bytes>()) << s;
    EXPECT_EQ(bech32::encode(d->hrp, d->values), lower(s));
  }
}

TEST(Bech32m, InvalidStringsAreRefused) {
  const auto doc = test::load_vectors("bech32m_bip350.json");
  for (const auto& t : group(doc, "invalid_bech32m")["tests"]) {
    const std::string s = t.contains("bytes_hex") ? [&] {
      const Bytes b = test::hex(t["bytes_hex"].get<std::string>());
      return std::string(b.begin(), b.end());
    }() : t["string"].get<std::string>();
    EXPECT_FALSE(bech32::decode(s).has_value()) << t["reason"].get<std::string>() << ": " << s;
  }
}

// Each address decodes under exactly the checksum constant the vector names, and the
// segwit rules then accept the valid ones with the right script and refuse the others.
TEST(Bech32m, SegwitAddressVectors) {
  const auto doc = test::load_vectors("bech32m_bip350.json");
  for (const auto& t : group(doc, "valid_segwit_addresses")["tests"]) {
    const std::string a = t["address"];
    const auto d = bech32::decode(a);
    ASSERT_TRUE(d.has_value()) << a;
    EXPECT_EQ(d->encoding, checksum_kind(t["derived_checksum"])) << a;
    const auto script = segwit_script(a);
    ASSERT_TRUE(script.has_value()) << a;
    EXPECT_EQ(to_hex(*script), t["scriptPubKey"].get<std::string>()) << a;
  }
  for (const auto& t : group(doc, "invalid_segwit_addresses")["tests"]) {
    const std::string a = t["address"];
    const auto d = bech32::decode(a);
    const auto kind = checksum_kind(t["derived_checksum"]);
    // An address that breaks only the segwit rules must still decode here, and is then refused by
    // segwit_script().
    EXPECT_EQ(d.has_value(), kind.has_value()) << a;
    if (d && kind) {
      EXPECT_EQ(d->encoding, *kind) << a;
    }
    EXPECT_FALSE(segwit_script(a).has_value()) << t["reason"].get<std::string>() << ": " << a;
  }
}

TEST(Bech32m, StringRules) {
  const std::string long_hrp(83, 'x');
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  // The literal strings are variations on "a1lqfn3a", the encoding of prefix "a" with no data.
  const Case cases[] = {
      {bech32::encode("a", {}), true, "empty data, six checksum characters"},
      {bech32::encode(long_hrp, {}), true, "83-character prefix"},
      {bech32::encode(long_hrp + "x", {}), false, "84-character prefix"},
      {bech32::encode("a", Bytes(2000, 7)), true, "no overall length limit"},
      {bech32::encode("a", {}, Encoding::Bech32), true, "bech32 constant is reported too"},
      {"a1lqfn3", false, "five characters after the separator"},
      {"A1lqfn3a", false, "mixed case across prefix and data"},
      {"a1lqfn3a ", false, "trailing space is not trimmed here"},
  };
  for (const auto& c : cases) EXPECT_EQ(bech32::decode(c.text).has_value(), c.ok) << c.why;
  EXPECT_EQ(bech32::decode(bech32::encode("a", {}, Encoding::Bech32))->encoding, Encoding::Bech32);
}

TEST(Bech32m, BytesToValues) {
  struct Case {
    Bytes bytes;
    Bytes values;
  };
  // Leftover bits are padded with zeros on the right: 0xFF splits into 11111 and 111, which
  // becomes 11100, or 28. Five bytes fill eight values exactly.
  const Case cases[] = {
      {{}, {}},
      {{0xFF}, {31, 28}},
      {{0x00, 0x01}, {0, 0, 0, 16}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {31, 31, 31, 31, 31, 31, 31, 31}},
  };
  for (const auto& c : cases) EXPECT_EQ(bech32::bytes_to_values(c.bytes), c.values) << to_hex(c.bytes);
}

}  // namespace
}  // namespace klov
