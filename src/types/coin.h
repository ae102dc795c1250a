// An unspent output as the coin set stores it.
#pragma once

#include <cstdint>

#include "ser/bytes.h"
#include "ser/reader.h"

namespace klov {

struct Coin {
  std::uint32_t height = 0;  // of the block whose transaction made the output
  bool coinbase = false;
  std::uint64_t value = 0;
  std::uint8_t version = 0;
  Bytes program;

  // 14 fixed bytes, then the program as a byte string.
  void encode_into(Bytes& out) const;
  friend bool operator==(const Coin&, const Coin&) = default;
};

Bytes encode_coin(const Coin& coin);
// Any non-zero flag byte reads as a coinbase coin.
Decoded<Coin> read_coin(Reader& r);
Decoded<Coin> decode_coin(ByteView data);

}  // namespace klov
