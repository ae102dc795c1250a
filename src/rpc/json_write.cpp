/*
 * Turns nlohmann::json values into compact text and checks UTF-8. append_json walks a value
 * recursively and hands strings and object keys to append_json_string, doubles to
 * append_json_double and integers to append_integer; each adds to what out already holds. One
 * strict sequence check serves two policies: is_valid_utf8 refuses the whole text at a bad byte,
 * while append_json_string replaces the byte and goes on. wipe_json_strings makes a similar walk
 * to clear a value in place, so it has to run after the value was written.
 */
#include "rpc/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace klov {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // char may be signed, so bytes from 0x80 up are made unsigned before the range checks below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and from
    // 0xF5 on the code point would pass U+10FFFF.
    return 0;
  }
  // This must come before the reads at i + 1 and beyond, which would otherwise run past the end of
  // text.
  if (text.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

void append(SecretString& out, std::string_view s) { out.append(s); }

template <class T>
void append_integer(SecretString& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

void append_json_double(SecretString& out, double v) {
  if (!std::isfinite(v)) {
    append(out, "null");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(text);
  // 10.0 comes out of to_chars as "10" and gets the suffix; 1e22 comes out as "1e+22" and already
  // reads as a floating-point number.
  if (text.find_first_of(".e") == std::string_view::npos) append(out, ".0");
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_json_string(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the quotes and unescaped text; escapes and replacements can still make the buffer
  // grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        // Only one byte is skipped, so the next one is judged afresh: E2 82 followed by 'A' gives
        // two U+FFFD and then the 'A'.
        append(out, "\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(std::string_view(esc, 6));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_json(SecretString& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::binary:
    case T::discarded:
      append(out, "null");
      return;
    case T::boolean:
      append(out, value.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case T::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case T::number_float:
      append_json_double(out, value.get<double>());
      return;
    case T::string:
      // Taken by reference, so no further std::string copy of the text is made.
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      return;
    }
  }
  append(out, "null");
}

void wipe_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    // The reference matters: a copy of each item would be wiped and the stored string left as it
    // was.
    for (auto& item : value) wipe_json_strings(item);
  }
}

}  // namespace klov
