// Locale-free text helpers for what users type (amounts, addresses).
#pragma once

#include <string_view>

namespace klov {

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode White_Space at either end. The text is read as UTF-8; a
// malformed sequence is not space and stops the trim.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace klov
