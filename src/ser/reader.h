// The decoding cursor and the append-only writers that every byte encoding is built from.
//
// Encoders append to a Bytes buffer and never fail. Decoders read from a Reader and stop
// at the first failure with a DecodeError; nothing partly decoded is returned.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ser/bytes.h"

namespace klov {

enum class DecodeError : std::uint8_t {
  UnexpectedEnd,     // "unexpected end of data"
  NonCanonicalSize,  // "non-canonical size"
  BytesTooLong,      // "byte string too long"
  CountExceedsData,  // "count exceeds data"
  TrailingData,      // "trailing data"
};

// The fixed message of a decoding failure, without any prefix.
std::string_view decode_error_message(DecodeError error);
// "decode error: " and the message, as users, peers and the RPC see it.
std::string display(DecodeError error);

template <class T>
using Decoded = std::expected<T, DecodeError>;

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  Decoded<std::uint8_t> read_u8();
  Decoded<std::uint16_t> read_u16();
  Decoded<std::uint32_t> read_u32();
  Decoded<std::uint64_t> read_u64();
  Decoded<Hash32> read_hash();

  // The next n bytes, borrowed from the input.
  Decoded<ByteView> read_raw(std::size_t n);

  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> read_array() {
    auto raw = read_raw(N);
    if (!raw) return std::unexpected(raw.error());
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), raw->data(), N);
    return out;
  }

  // Compact size in its shortest form only.
  Decoded<std::uint64_t> read_compact_size();

  // A length-prefixed byte string. The maximum is tested before the bytes left, so an
  // oversized length fails with "byte string too long" without looking further.
  Decoded<Bytes> read_bytes(std::uint64_t max_len);

  // An element count that the bytes left could hold at min_element_size each (0 counts
  // as 1). Callers may reserve storage for the returned count at once.
  Decoded<std::uint64_t> read_count(std::uint64_t min_element_size);

  // Whole-value decoders call this last.
  Decoded<void> expect_end() const;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

void write_u8(Bytes& out, std::uint8_t v);
void write_u16(Bytes& out, std::uint16_t v);
void write_u32(Bytes& out, std::uint32_t v);
void write_u64(Bytes& out, std::uint64_t v);
void write_raw(Bytes& out, ByteView bytes);
inline void write_hash(Bytes& out, const Hash32& h) { write_raw(out, h.view()); }
void write_compact_size(Bytes& out, std::uint64_t v);
// Compact length, then the bytes.
void write_bytes(Bytes& out, ByteView bytes);

// Number of bytes write_compact_size appends for v.
constexpr std::size_t compact_size_len(std::uint64_t v) {
  return v < 0xFD ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFF ? 5 : 9;
}

// Little-endian loads and stores for fixed layouts (headers, records, keys).
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace klov
