// Helpers shared by the wallet's source files; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string_view>

#include "ser/bytes.h"

namespace klov {

// Bytes from the system's cryptographic random source (libsodium's randombytes_buf).
void random_bytes(std::span<std::uint8_t> out);

// Decodes one UTF-8 sequence at text[pos] into cp; returns its length, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& cp);

// parse_hash_hex of a record key without allocating: the history and the balance read
// every key each time the window asks.
std::optional<Hash32> parse_txid_key(std::string_view text);

}  // namespace klov
