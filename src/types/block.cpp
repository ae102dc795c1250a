/*
 * Converts headers and blocks between structs and bytes, and derives the block id from the header
 * bytes alone. Encoding lays the header out in a fixed array, then appends the transaction count
 * and each transaction in full form. Decoding takes the same order back from a Reader and returns
 * the first error it meets unchanged. The writing and reading sides each spell out the layout, so
 * a changed field or offset has to be changed in both.
 */
#include "types/block.h"

#include <cstring>

#include "crypto/sha2.h"

namespace klov {

HeaderBytes BlockHeader::encode() const {
  // The fields cover the array without a gap, 4 + 32 + 32 + 8 + 4 + 8 = 88, which matters because
  // b starts uninitialised.
  HeaderBytes b;
  store_le32(b.data(), version);
  std::memcpy(b.data() + 4, previous.data(), 32);
  std::memcpy(b.data() + 36, merkle_root.data(), 32);
  store_le64(b.data() + 68, time);
  store_le32(b.data() + 76, bits);
  store_le64(b.data() + 80, nonce);
  return b;
}

Hash32 BlockHeader::hash() const { return sha256d(encode()); }

// No field is checked: every 88-byte pattern yields a header, and encoding that header gives the
// same bytes back.
BlockHeader header_from_bytes(const HeaderBytes& b) {
  BlockHeader h;
  h.version = load_le32(b.data());
  std::memcpy(h.previous.data(), b.data() + 4, 32);
  std::memcpy(h.merkle_root.data(), b.data() + 36, 32);
  h.time = load_le64(b.data() + 68);
  h.bits = load_le32(b.data() + 76);
  h.nonce = load_le64(b.data() + 80);
  return h;
}

void Block::encode_into(Bytes& out) const {
  const HeaderBytes head = header.encode();
  write_raw(out, head);
  write_compact_size(out, transactions.size());
  for (const Transaction& tx : transactions) tx.encode_full_into(out);
}

Bytes encode_block(const Block& block) {
  // The sum only sizes the reservation; the bytes written do not depend on it.
  std::size_t size = kHeaderSize + compact_size_len(block.transactions.size());
  for (const Transaction& tx : block.transactions) size += tx.full_size();
  Bytes out;
  out.reserve(size);
  block.encode_into(out);
  return out;
}

Decoded<BlockHeader> read_header(Reader& r) {
  auto raw = r.read_array<kHeaderSize>();
  if (!raw) return std::unexpected(raw.error());
  return header_from_bytes(*raw);
}

Decoded<Block> read_block(Reader& r) {
  Block block;
  auto header = read_header(r);
  if (!header) return std::unexpected(header.error());
  block.header = *header;
  // The smallest transaction: version, two empty counts and lock_time.
  auto n = r.read_count(10);
  if (!n) return std::unexpected(n.error());
  block.transactions.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto tx = read_transaction(r);
    if (!tx) return std::unexpected(tx.error());
    block.transactions.push_back(std::move(*tx));
  }
  return block;
}

Decoded<Block> decode_block(ByteView data) {
  Reader r(data);
  auto block = read_block(r);
  if (!block) return block;
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return block;
}

}  // namespace klov
