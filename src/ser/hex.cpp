/*
 * Turns bytes into hex text and back; decoding looks characters up in a table built at compile
 * time, and an odd length or one bad character rejects the whole text.
 */
#include "ser/hex.h"

#include <array>

namespace klov {
namespace {

// -1 for every byte that is not a hex digit.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

}  // namespace

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The unsigned cast keeps characters above 0x7F from becoming negative indexes.
    const int hi = kHexValue[static_cast<std::uint8_t>(text[2 * i])];
    const int lo = kHexValue[static_cast<std::uint8_t>(text[2 * i + 1])];
    // A -1 on either side makes the OR negative, so one test covers both digits: "4g" gives 4 | -1
    // = -1.
    if ((hi | lo) < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace klov
