// The records of wallet.dat (Data, StoredSeed, WalletTx) and their JSON form.
//
// The file is compact JSON with fixed key orders, written and read by our own small
// writer and reader: the file must come back byte for byte, labels sort by number, every
// object refuses a key given twice, and the buffers that hold the seed are wiped.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret.h"
#include "ser/bytes.h"

namespace klov {

// The format this program writes; formats 1 and 2 are read and migrated.
inline constexpr std::uint32_t kWalletFormat = 3;

// The seed in the clear: its 64 hex digits, as held in the file.
struct PlainSeed {
  SecretString hex;
};

// The seed sealed under a passphrase. The byte strings are hex texts as held in the
// file; they are decoded, and refused when malformed, only when the seed is unlocked.
struct EncryptedSeed {
  std::string salt;   // 16 bytes
  std::string nonce;  // 24 bytes
  std::string data;   // 32 sealed bytes and the 16-byte tag
  std::uint32_t mem_kib = 0;
  std::uint32_t passes = 0;
  friend bool operator==(const EncryptedSeed&, const EncryptedSeed&) = default;
};

using StoredSeed = std::variant<PlainSeed, EncryptedSeed>;

struct WalletTx {
  std::string raw;                     // full encoding, hex
  std::optional<std::uint32_t> height; // none while unconfirmed
  std::uint64_t time = 0;              // unix seconds when first recorded
  std::optional<std::uint64_t> fee;    // only for payments this wallet made
  bool dead = false;
  std::string note;
  friend bool operator==(const WalletTx&, const WalletTx&) = default;
};

struct TrailEntry {
  std::uint32_t height = 0;
  std::string block;  // block id text, as held in the file
  friend bool operator==(const TrailEntry&, const TrailEntry&) = default;
};

// The whole file. Move-only, because the seed is.
struct Data {
  std::uint32_t format = kWalletFormat;
  std::string network;
  StoredSeed seed;
  std::vector<std::string> programs;  // KeyHash of index i as hex
  std::uint32_t next = 0;
  std::uint32_t receive = 0;
  std::map<std::uint32_t, std::string> labels;
  std::map<std::string, std::string> contacts;  // bytewise key order
  std::vector<TrailEntry> trail;                // oldest first
  std::map<std::string, WalletTx> txs;          // txid text to record

  // Format 3 for the network, the seed Plain in lower-case hex, no programs, next 2,
  // receive 1, the labels "Mining" (0) and "Your address" (1), nothing else. The seed
  // passes through a wiped buffer only.
  static Data fresh(std::string_view network, ByteView seed);
};

// The compact JSON of the file, in the key orders above. Strings are written as held:
// quotation mark and backslash get a backslash, 0x08 0x09 0x0A 0x0C 0x0D become \b \t
// \n \f \r, other bytes below 0x20 \u00xx, and no other byte is escaped. The buffer
// holds the seed record and wipes itself.
SecretBytes write_wallet_json(const Data& data);

// Reads the file's text. Every object may hold its keys in any order, refuses a key
// given twice and skips keys it does not know (in Data, "Encrypted" and WalletTx); Data,
// "Encrypted" and WalletTx may also be arrays of their values in field order. Numbers
// must be whole and in range; hex, addresses and labels are not checked here. On the
// first fault returns a one-line description ending in its line and column (both from
// 1, the column counted in bytes).
std::expected<Data, std::string> read_wallet_json(std::string_view text);

// Lower-case hex into a wiped buffer, without tables indexed by the secret.
SecretString secret_to_hex(ByteView bytes);
// Hex in either letter case into a wiped buffer; none for an odd length or a non-hex
// digit. Only that verdict depends on the digits' values.
std::optional<SecretBytes> secret_from_hex(std::string_view text);

}  // namespace klov
