// Block headers and blocks with their encodings and ids.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ser/bytes.h"
#include "ser/reader.h"
#include "types/transaction.h"

namespace klov {

inline constexpr std::size_t kHeaderSize = 88;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct BlockHeader {
  std::uint32_t version = 0;
  Hash32 previous;
  Hash32 merkle_root;
  std::uint64_t time = 0;
  std::uint32_t bits = 0;
  std::uint64_t nonce = 0;

  HeaderBytes encode() const;
  // The block id: sha256d of the 88 header bytes.
  Hash32 hash() const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;  // the first is the coinbase

  void encode_into(Bytes& out) const;
  friend bool operator==(const Block&, const Block&) = default;
};

Bytes encode_block(const Block& block);
BlockHeader header_from_bytes(const HeaderBytes& bytes);

Decoded<BlockHeader> read_header(Reader& r);
// Reserves for the transactions no more than the bytes left could hold in memory; a
// block of many tiny transactions grows to its count as they are read.
Decoded<Block> read_block(Reader& r);
// A whole block: also fails with "trailing data" when bytes are left.
Decoded<Block> decode_block(ByteView data);

// Walks a whole block's encoding as decode_block reads it, building and allocating
// nothing: fails exactly where and as decode_block would, else gives the header. A
// block decodes to several times its size, so what may be refused is checked first.
Decoded<BlockHeader> check_block_encoding(ByteView data);

}  // namespace klov
