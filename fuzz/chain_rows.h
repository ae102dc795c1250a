// The chain.db rows of a fuzz_decode input that starts with kChainRowsMark, shared with
// the seed generator: rows, each a table byte (an index into kChainTables), a key length
// byte, the key, a 2-byte little-endian value length and the value.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ser/bytes.h"

namespace klov::fuzz {

inline constexpr std::uint8_t kChainRowsMark = 0xDB;
inline constexpr std::array<std::string_view, 5> kChainTables = {"headers", "blocks", "meta",
                                                                 "coins", "undo"};

inline void append_row(Bytes& out, std::uint8_t table, ByteView key, ByteView value) {
  out.push_back(table);
  out.push_back(static_cast<std::uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace klov::fuzz
