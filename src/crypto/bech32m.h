// Bech32 and Bech32m strings (BIP-173, BIP-350): the human-readable part, the separator
// "1", 5-bit data values and a six-character checksum. Only the string rules live here;
// what an address must hold on top (its prefix, version, length) is address.h's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ser/bytes.h"

namespace klov::bech32 {

enum class Encoding : std::uint8_t {
  Bech32,   // checksum constant 1 (BIP-173)
  Bech32m,  // checksum constant 0x2bc830a3 (BIP-350)
};

struct Decoded {
  std::string hrp;  // lower case
  Bytes values;     // the data values (0..31), checksum removed
  Encoding encoding;
};

// Decodes `text` if it obeys the string rules: the separator is the last "1"; the part
// before it is 1 to 83 characters, each of codes 33..126; at least six characters follow
// it, each of the 32-character alphabet; upper- and lower-case letters are not mixed
// anywhere; and the checksum holds for one of the two constants, which is reported.
// There is no overall length limit (BIP-173's 90 characters is for Bitcoin addresses).
// None for anything else.
std::optional<Decoded> decode(std::string_view text);

// hrp, "1", the values (each below 32) and the checksum, all in lower case. The hrp is
// lower-cased; it is expected to obey the rules decode() checks.
std::string encode(std::string_view hrp, ByteView values, Encoding encoding = Encoding::Bech32m);

// The bytes as 5-bit values, most significant bit first, the last one padded with zero
// bits.
Bytes bytes_to_values(ByteView bytes);

}  // namespace klov::bech32
