// Address text: bech32m over the network's address prefix, version 0 and the 220
// information bits of a KeyHash ("klov1q" and 50 more characters on the main network).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "ser/bytes.h"

namespace klov {

// The only texts parse_address gives; they go unchanged to the window and the RPC.
inline constexpr std::string_view kAddressTypoText =
    "That is not a valid Klov address. Check it for typing errors.";
inline constexpr std::string_view kAddressOtherNetworkText =
    "This address belongs to a different network (expected one starting with ";  // + prefix + "1)."
inline constexpr std::string_view kAddressEmptyText = "This address is empty.";
inline constexpr std::string_view kAddressNewerVersionText =
    "This address needs a newer version of Klov.";
inline constexpr std::string_view kAddressWrongLengthText = "This address has the wrong length.";

inline constexpr std::size_t kMaxAddressLength = 1023;

// The KeyHash in an address typed by a user, for the network whose prefix is `prefix`
// (lower case). Unicode white space at both ends is ignored and the address may be all
// upper case. Fails, in this order of checks, with:
// - kAddressTypoText: no separator, a character outside the alphabet after it, mixed
//   case, a bad prefix (not 1..83 printable ASCII characters), more than 1,023
//   characters, fewer than six after the separator, or a checksum that is not bech32m;
// - kAddressOtherNetworkText + prefix + "1).": the checksum holds but for another prefix;
// - kAddressEmptyText: no data values;
// - kAddressNewerVersionText: a version other than 0;
// - kAddressWrongLengthText: not exactly 44 values after the version.
std::expected<KeyHash, std::string> parse_address(std::string_view prefix, std::string_view text);

// prefix, "1", the version character, the program's bits five at a time and the bech32m
// checksum, in lower case. A 28-byte program whose last four bits are zero (every
// KeyHash) takes exactly 44 characters; any other program is written whole, padded with
// zero bits. Never fails.
std::string encode_address(std::string_view prefix, std::uint8_t version, ByteView program);

inline std::string encode_address(std::string_view prefix, const KeyHash& hash) {
  return encode_address(prefix, 0, hash.view());
}

}  // namespace klov
