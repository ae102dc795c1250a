/*
 * Strips Unicode white space from both ends of a string without copying it. The trim decodes one
 * code point at a time, forwards from the start and then backwards from the end, and stops at the
 * first that is not space or does not decode. The result is a view into the caller's text, so it
 * is valid only as long as that text.
 */
#include "ser/text.h"

#include <cstdint>

namespace klov {
namespace {

// Decodes one UTF-8 sequence at text[pos]; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(pos);
  std::size_t len;
  char32_t c;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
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
  out = c;
  return len;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t len = decode_utf8(text, start, c);
    if (len == 0 || !is_unicode_space(c)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last sequence (at most 4 bytes).
    std::size_t begin = end - 1;
    // Continuation bytes look like 10xxxxxx, so for a final U+3000 (E3 80 80) begin moves back two
    // bytes to E3.
    while (begin > start && end - begin < 4 &&
           (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80)
      --begin;
    char32_t c;
    std::size_t len = decode_utf8(text, begin, c);
    // The sequence must end exactly at end: a stray 0x80 after a space decodes as length 1 where 2
    // is needed, and both bytes stay.
    if (len != end - begin || !is_unicode_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace klov
