/*
 * Converts address text to a KeyHash and back. Parsing trims the text, has bech32 check it, then
 * tests prefix, version and length in turn, so the first failed check picks the error text, and
 * only then packs the 5-bit values into bytes. Encoding splits the bytes into 5-bit values, puts
 * the version in front and adds the checksum.
 */
#include "crypto/address.h"

#include "crypto/bech32m.h"
#include "ser/text.h"

namespace klov {

namespace {

constexpr std::size_t kKeyHashValues = 44;  // 220 bits

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<KeyHash, std::string> parse_address(std::string_view prefix, std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() > kMaxAddressLength) return refuse(kAddressTypoText);
  auto decoded = bech32::decode(text);
  if (!decoded || decoded->encoding != bech32::Encoding::Bech32m) return refuse(kAddressTypoText);
  if (decoded->hrp != prefix)
    return std::unexpected(std::string(kAddressOtherNetworkText) + std::string(prefix) + "1).");
  const Bytes& values = decoded->values;
  if (values.empty()) return refuse(kAddressEmptyText);
  if (values[0] != 0) return refuse(kAddressNewerVersionText);
  if (values.size() != 1 + kKeyHashValues) return refuse(kAddressWrongLengthText);

  KeyHash hash;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // At most 7 bits wait from earlier values, so 5 more need 12 and the mask drops only bits
    // already written. Values 31 and 28 give 1020 with bits at 10: byte 1020 >> 2 = 255 goes out
    // and 2 bits stay.
    acc = ((acc << 5) | values[i]) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      hash.bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // 220 = 27 * 8 + 4: the last four bits open byte 27, whose low half stays zero.
  hash.bytes[out] = static_cast<std::uint8_t>(acc << (8 - bits));
  return hash;
}

std::string encode_address(std::string_view prefix, std::uint8_t version, ByteView program) {
  Bytes values = bech32::bytes_to_values(program);
  // A KeyHash's four zero tail bits would make a 45th character; they are not written.
  if (program.size() == kKeyHashSize && (program.back() & 0x0F) == 0) values.pop_back();
  values.insert(values.begin(), version);
  return bech32::encode(prefix, values, bech32::Encoding::Bech32m);
}

}  // namespace klov
