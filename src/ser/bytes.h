// Byte strings, borrowed byte views and the 32-byte hash that every layer passes around.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ser/keyed_hash.h"

namespace klov {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 32 bytes in stored (hash output) order: block ids, txids, wtxids, Merkle roots.
struct Hash32 {
  std::array<std::uint8_t, 32> bytes{};

  static constexpr std::size_t size() { return 32; }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  ByteView view() const { return bytes; }
  bool is_zero() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
  friend auto operator<=>(const Hash32&, const Hash32&) = default;
};

}  // namespace klov

// Keyed: a peer or caller chooses these bytes (a prevout need not name a real transaction).
template <>
struct std::hash<klov::Hash32> {
  std::size_t operator()(const klov::Hash32& h) const noexcept { return klov::keyed_hash(h.view()); }
};
