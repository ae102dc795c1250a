/*
 * Turns headers and blocks into bytes and back, with little-endian integers and a header of fixed
 * size. Encoding computes the full length first, then appends the header, the transaction count
 * and the transactions to one buffer. Decoding pulls the same parts from a Reader and stops at the
 * first failure, handing its error up. check_block_encoding repeats that walk without keeping the
 * transactions, so a change to a limit, a minimum size or the order of reads must be made in both
 * walks.
 */
#include "types/block.h"

#include <algorithm>
#include <cstring>

#include "crypto/sha2.h"

namespace klov {

HeaderBytes BlockHeader::encode() const {
  HeaderBytes b;
  // Written field by field, since the struct may hold padding. The offsets add up: 4 + 32 + 32 =
  // 68 for time, then 76, 80 and an end at 88.
  store_le32(b.data(), version);
  std::memcpy(b.data() + 4, previous.data(), 32);
  std::memcpy(b.data() + 36, merkle_root.data(), 32);
  store_le64(b.data() + 68, time);
  store_le32(b.data() + 76, bits);
  store_le64(b.data() + 80, nonce);
  return b;
}

Hash32 BlockHeader::hash() const { return sha256d(encode()); }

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
  // Must match what encode_into appends; a wrong sum would cost a reallocation or spare memory,
  // not wrong bytes.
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
  // The count allows one transaction per 10 bytes, each several times that in memory.
  block.transactions.reserve(std::min<std::uint64_t>(*n, r.remaining() / sizeof(Transaction)));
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

namespace {

// Reader::read_bytes without the copy: the same failures, tested in the same order.
Decoded<void> skip_bytes(Reader& r, std::uint64_t max_len) {
  auto n = r.read_compact_size();
  if (!n) return std::unexpected(n.error());
  // Tested before the bytes are read, so a length that is both over the limit and past the end
  // gives BytesTooLong.
  if (*n > max_len) return std::unexpected(DecodeError::BytesTooLong);
  if (auto raw = r.read_raw(*n); !raw) return std::unexpected(raw.error());
  return {};
}

// read_transaction's walk, field by field, keeping nothing.
Decoded<void> skip_transaction(Reader& r) {
  if (auto version = r.read_raw(4); !version) return std::unexpected(version.error());
  // An input takes at least 42 bytes: txid 32, vout 4 and sequence 4, then one length byte for
  // each of its two witness items at the end.
  auto n_in = r.read_count(42);
  if (!n_in) return std::unexpected(n_in.error());
  // Tested at 42 bytes an input, so the 40 of each are there.
  if (auto inputs = r.read_raw(*n_in * 40); !inputs) return std::unexpected(inputs.error());
  // The smallest output: value 8, version 1 and the length byte of an empty program.
  auto n_out = r.read_count(10);
  if (!n_out) return std::unexpected(n_out.error());
  for (std::uint64_t i = 0; i < *n_out; ++i) {
    if (auto value_and_version = r.read_raw(9); !value_and_version)
      return std::unexpected(value_and_version.error());
    if (auto program = skip_bytes(r, kMaxProgramLen); !program) return program;
  }
  if (auto lock_time = r.read_raw(4); !lock_time) return std::unexpected(lock_time.error());
  // A public key and a signature for each input, so 3 inputs mean 6 items. They carry no count of
  // their own.
  for (std::uint64_t i = 0; i < 2 * *n_in; ++i)
    if (auto item = skip_bytes(r, kMaxWitnessItemLen); !item) return item;
  return {};
}

}  // namespace

Decoded<BlockHeader> check_block_encoding(ByteView data) {
  Reader r(data);
  auto header = read_header(r);
  if (!header) return header;
  // The same minimum as in read_block; another value would make the two refuse different blocks.
  auto n = r.read_count(10);
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i)
    if (auto tx = skip_transaction(r); !tx) return std::unexpected(tx.error());
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return header;
}

}  // namespace klov
