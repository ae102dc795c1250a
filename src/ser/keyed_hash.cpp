#include "ser/keyed_hash.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace klov {
namespace {

using Key = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

Key make_key() {
  Key key{};
  // Without a random source no table could be trusted with outside keys.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

std::uint64_t keyed_hash(std::span<const std::uint8_t> data) noexcept {
  static const Key key = make_key();
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), data.data(), data.size(), key.data());
  std::uint64_t v;
  std::memcpy(&v, out.data(), sizeof v);
  return v;
}

}  // namespace klov
