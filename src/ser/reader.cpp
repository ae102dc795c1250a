/*
 * Decodes integers, hashes and length-prefixed byte strings from a borrowed view, and holds the
 * matching writers, which append to a byte vector. Reads check what is left before they move the
 * position, and hand failures back as DecodeError values. Larger reads are built from smaller
 * ones, so when a later step fails, the bytes already taken stay consumed.
 */
#include "ser/reader.h"

namespace klov {

std::string_view decode_error_message(DecodeError error) {
  switch (error) {
    case DecodeError::UnexpectedEnd: return "unexpected end of data";
    case DecodeError::NonCanonicalSize: return "non-canonical size";
    case DecodeError::BytesTooLong: return "byte string too long";
    case DecodeError::CountExceedsData: return "count exceeds data";
    case DecodeError::TrailingData: return "trailing data";
  }
  return "unexpected end of data";
}

std::string display(DecodeError error) {
  return "decode error: " + std::string(decode_error_message(error));
}

Decoded<ByteView> Reader::read_raw(std::size_t n) {
  // Comparing n with what remains, rather than adding it to pos_, cannot overflow for a huge n.
  // The view returned points into the reader's data without a copy.
  if (remaining() < n) return std::unexpected(DecodeError::UnexpectedEnd);
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Decoded<std::uint8_t> Reader::read_u8() {
  if (empty()) return std::unexpected(DecodeError::UnexpectedEnd);
  return data_[pos_++];
}

Decoded<std::uint16_t> Reader::read_u16() {
  auto raw = read_raw(2);
  if (!raw) return std::unexpected(raw.error());
  // Low byte first: 34 12 gives 0x1234.
  return static_cast<std::uint16_t>((*raw)[0] | (*raw)[1] << 8);
}

Decoded<std::uint32_t> Reader::read_u32() {
  auto raw = read_raw(4);
  if (!raw) return std::unexpected(raw.error());
  return load_le32(raw->data());
}

Decoded<std::uint64_t> Reader::read_u64() {
  auto raw = read_raw(8);
  if (!raw) return std::unexpected(raw.error());
  return load_le64(raw->data());
}

Decoded<Hash32> Reader::read_hash() {
  auto raw = read_raw(32);
  if (!raw) return std::unexpected(raw.error());
  Hash32 h;
  std::memcpy(h.bytes.data(), raw->data(), 32);
  return h;
}

Decoded<std::uint64_t> Reader::read_compact_size() {
  auto first = read_u8();
  if (!first) return std::unexpected(first.error());
  std::uint64_t value;
  std::uint64_t smallest;
  switch (*first) {
    case 0xFD: {
      auto v = read_u16();
      if (!v) return std::unexpected(v.error());
      value = *v;
      smallest = 0xFD;
      break;
    }
    case 0xFE: {
      auto v = read_u32();
      if (!v) return std::unexpected(v.error());
      value = *v;
      smallest = 0x10000;
      break;
    }
    case 0xFF: {
      auto v = read_u64();
      if (!v) return std::unexpected(v.error());
      value = *v;
      smallest = 0x100000000;
      break;
    }
    default:
      return *first;
  }
  // Each number has one accepted form, the shortest. FD 10 00 holds 16, which is below 0xFD and
  // fits a single byte, so it is refused.
  if (value < smallest) return std::unexpected(DecodeError::NonCanonicalSize);
  return value;
}

Decoded<Bytes> Reader::read_bytes(std::uint64_t max_len) {
  auto n = read_compact_size();
  if (!n) return std::unexpected(n.error());
  if (*n > max_len) return std::unexpected(DecodeError::BytesTooLong);
  // Checked in 64 bits before the cast and the allocation, so a false length can neither be cut
  // short nor reserve memory. It also means that read_raw below cannot fail.
  if (*n > remaining()) return std::unexpected(DecodeError::UnexpectedEnd);
  auto raw = read_raw(static_cast<std::size_t>(*n));
  return Bytes(raw->begin(), raw->end());
}

Decoded<std::uint64_t> Reader::read_count(std::uint64_t min_element_size) {
  auto n = read_compact_size();
  if (!n) return std::unexpected(n.error());
  std::uint64_t size = min_element_size == 0 ? 1 : min_element_size;
  // Dividing avoids the overflow that count times size could cause. With 100 bytes left and a
  // minimum of 40, at most 2 elements fit, so a count of 3 is refused. A minimum of 0 is taken as
  // 1 to keep the division valid.
  if (*n > remaining() / size) return std::unexpected(DecodeError::CountExceedsData);
  return *n;
}

Decoded<void> Reader::expect_end() const {
  if (!empty()) return std::unexpected(DecodeError::TrailingData);
  return {};
}

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

void write_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void write_u32(Bytes& out, std::uint32_t v) {
  std::uint8_t buf[4];
  store_le32(buf, v);
  out.insert(out.end(), buf, buf + 4);
}

void write_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[8];
  store_le64(buf, v);
  out.insert(out.end(), buf, buf + 8);
}

void write_raw(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Picks the shortest form, as read_compact_size demands: 0xFC is one byte, 0xFD becomes FD FD 00,
// and 0x10000 becomes FE 00 00 01 00.
void write_compact_size(Bytes& out, std::uint64_t v) {
  if (v < 0xFD) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out.push_back(0xFD);
    write_u16(out, static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    write_u32(out, static_cast<std::uint32_t>(v));
  } else {
    out.push_back(0xFF);
    write_u64(out, v);
  }
}

void write_bytes(Bytes& out, ByteView bytes) {
  write_compact_size(out, bytes.size());
  write_raw(out, bytes);
}

}  // namespace klov
