/*
 * Draws random bytes from libsodium, decodes UTF-8 one sequence at a time and turns 64 hex digits
 * into a hash. The functions share no state. The two decoders report bad input through their
 * return value, while a random source that cannot be set up ends the program, since callers would
 * take unfilled bytes for random ones.
 */
#include "wallet/internal.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace klov {

void random_bytes(std::span<std::uint8_t> out) {
  // Idempotent and thread-safe; without it the source is not set up.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  randombytes_buf(out.data(), out.size());
}

// pos must lie inside the text, as the first byte is read before any length check. cp is set only
// on success: E2 82 AC gives 0x20AC and 3.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(pos);
  std::size_t len;
  char32_t c;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    c = c << 6 | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  cp = c;
  return len;
}

std::optional<Hash32> parse_txid_key(std::string_view text) {
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
    return t;
  }();
  if (text.size() != 64) return std::nullopt;
  Hash32 h;
  int bad = 0;
  // The text shows the bytes from last to first.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = table[static_cast<unsigned char>(text[2 * i])];
    const int lo = table[static_cast<unsigned char>(text[2 * i + 1])];
    // A character that is no hex digit maps to -1, whose sign bit survives every OR, so one test
    // after the loop covers all 64 characters.
    bad |= hi | lo;
    h.bytes[31 - i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::nullopt;
  return h;
}

}  // namespace klov
