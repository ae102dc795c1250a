// Hexadecimal text of byte strings, as used by tests, the RPC and the wallet file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ser/bytes.h"

namespace klov {

// Lower-case hex of the bytes in the order given.
std::string to_hex(ByteView bytes);

// Bytes of an even-length hex text in either letter case; none for anything else.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace klov
