// SHA-256 and SHA-512 (from OpenSSL's libcrypto) and the coin's two hash forms.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "ser/bytes.h"

namespace klov {

using Hash64 = std::array<std::uint8_t, 64>;

// A running SHA-256 state; parts are fed straight in, never joined into a buffer.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView data);
  Hash32 finish();

 private:
  alignas(16) unsigned char state_[112];
};

Hash32 sha256(ByteView data);
// SHA-256 of the SHA-256: block ids.
Hash32 sha256d(ByteView data);
Hash64 sha512(ByteView data);

// SHA-256 twice over: one byte with the tag's length, the tag, then each part in order.
// Tags are the program's own fixed texts, all shorter than 256 bytes.
Hash32 tagged_hash(std::string_view tag, std::initializer_list<ByteView> parts);

}  // namespace klov
