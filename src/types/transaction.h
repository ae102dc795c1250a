// Transactions and their parts, with the base encoding (the txid preimage) and the full
// encoding (base plus witnesses) that blocks, peers and the wallet file carry.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ser/bytes.h"
#include "ser/reader.h"

namespace klov {

// Text form of a hash: 64 lower-case hex digits of the bytes from last to first.
std::string hash_to_hex(const Hash32& h);
// The reverse of hash_to_hex, in either letter case; none unless exactly 64 hex digits.
std::optional<Hash32> parse_hash_hex(std::string_view text);

struct OutPoint {
  Hash32 txid;
  std::uint32_t vout = 0;

  // The only outpoint of a coinbase input.
  static OutPoint null() { return {Hash32{}, 0xFFFFFFFF}; }
  bool is_null() const { return vout == 0xFFFFFFFF && txid.is_zero(); }
  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

struct TxIn {
  OutPoint prevout;
  std::uint32_t sequence = 0xFFFFFFFF;
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  std::uint64_t value = 0;
  std::uint8_t version = 0;  // 0 pays to a KeyHash
  Bytes program;
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Witness {
  Bytes pubkey;     // empty in a coinbase
  Bytes signature;  // the coinbase data in a coinbase
  friend bool operator==(const Witness&, const Witness&) = default;
};

inline constexpr std::size_t kMaxProgramLen = 64;
inline constexpr std::size_t kMaxWitnessItemLen = 4'000'000;

struct Transaction {
  std::uint32_t version = 0;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  std::vector<Witness> witnesses;  // one per input, in input order
  std::uint32_t lock_time = 0;

  void encode_base_into(Bytes& out) const;
  void encode_full_into(Bytes& out) const;
  Bytes encode_base() const;
  Bytes encode_full() const;
  // Length of encode_full without building it.
  std::size_t full_size() const;

  // Computed anew on every call; nothing is cached in the record.
  Hash32 txid() const;
  Hash32 wtxid() const;

  // Exactly one input, spending the null outpoint; nothing else is looked at.
  bool is_coinbase() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

void write_outpoint(Bytes& out, const OutPoint& p);
void write_txout(Bytes& out, const TxOut& o);

// One transaction in full encoding.
Decoded<Transaction> read_transaction(Reader& r);
// A whole transaction: also fails with "trailing data" when bytes are left.
Decoded<Transaction> decode_transaction(ByteView data);

}  // namespace klov

template <>
struct std::hash<klov::OutPoint> {
  // Keyed over all 36 bytes, so outpoints that share a txid prefix still spread.
  std::size_t operator()(const klov::OutPoint& p) const noexcept {
    std::array<std::uint8_t, 36> key;
    std::memcpy(key.data(), p.txid.data(), 32);
    for (int i = 0; i < 4; ++i) key[32 + i] = std::uint8_t(p.vout >> (8 * i));
    return klov::keyed_hash(key);
  }
};
