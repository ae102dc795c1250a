// Compact JSON text as the RPC sends it, written into buffers that are wiped when they
// are released: replies may carry recovery words and request texts may carry
// passphrases, so no stale copy of either is left behind in freed memory.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/secret.h"

namespace klov {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view text);

// Appends text as a JSON string with its quotes: '"' and '\' escaped, control characters
// below U+0020 as \b, \f, \n, \r, \t or \u00XX, everything else as it is. A byte that is
// not part of well-formed UTF-8 becomes U+FFFD, so the output is always valid JSON.
void append_json_string(SecretString& out, std::string_view text);

// Appends the compact form of a value: no blanks, object keys in the map's order (byte
// order of the keys), integers in decimal, finite doubles in their shortest exact form
// with ".0" added when that form looks like an integer, and null for a double that is
// not finite (and for binary or discarded values, which the RPC never builds).
void append_json(SecretString& out, const nlohmann::json& value);

// Appends a double as append_json writes it: shortest exact form, ".0" added when that
// form looks like an integer ("10.0"), null when not finite.
void append_json_double(SecretString& out, double value);

// Overwrites every string value inside value (not the keys) with zeros and empties it;
// for replies that carried secret words, once they have been written out.
void wipe_json_strings(nlohmann::json& value);

}  // namespace klov
