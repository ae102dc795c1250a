// The coin's keys: the 28-byte KeyHash that outputs of version 0 pay to, wallet key
// derivation from the seed, signature verification and the consensus check of one input.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "crypto/mldsa87.h"
#include "ser/bytes.h"
#include "types/chain_error.h"
#include "types/transaction.h"

namespace klov {

inline constexpr std::size_t kKeyHashSize = 28;
// The FIPS 204 context string of every transaction signature and verification.
inline constexpr std::string_view kTxSignatureContext = "klov-tx-v1";
inline constexpr std::string_view kPubkeyHashTag = "klov/pubkey";
inline constexpr std::string_view kKeyDerivationTag = "klov/key/v1";

// The texts of verify_input's failures.
inline constexpr std::string_view kKeyMismatchText = "public key does not match the coin";
inline constexpr std::string_view kBadSignatureText = "bad signature";

// The first 28 bytes of tagged_hash("klov/pubkey", pubkey), low four bits of byte 27
// cleared: 220 bits, exactly what 44 address characters carry.
struct KeyHash {
  std::array<std::uint8_t, kKeyHashSize> bytes{};

  ByteView view() const { return bytes; }
  friend auto operator<=>(const KeyHash&, const KeyHash&) = default;
};

// The KeyHash of a public key; any byte string is hashed as it is.
KeyHash key_hash(ByteView pubkey);

// Wallet key `index` of a 32-byte seed: ML-DSA-87 KeyGen_internal of the first 32 bytes
// of SHA-512("klov/key/v1" || seed || index as u32 little-endian). A pure function of
// (seed, index); the intermediate is wiped. Never fails.
mldsa87::KeyPair derive_keypair(std::span<const std::uint8_t, 32> seed, std::uint32_t index);

// True only when the public key is exactly 2,592 bytes, the signature exactly 4,627
// bytes, the context shorter than 256 bytes, and ML-DSA.Verify (pure) accepts. Never
// throws; wrong sizes are refused before any decoding.
bool verify_signature(ByteView pubkey, ByteView message, ByteView signature,
                      std::string_view context);

// The consensus check of input `index` against the output it spends, given the
// transaction's signature base (sighash_base):
// - an output of a version other than 0 passes with no check at all;
// - a program that is not exactly the KeyHash of the witness public key fails with
//   Invalid "public key does not match the coin" (no signature work is done);
// - a signature that does not verify over input_message(base, index) with the context
//   "klov-tx-v1" fails with Invalid "bad signature".
ChainResult<void> verify_input(std::uint32_t index, const Witness& witness, const TxOut& spent,
                               const Hash32& sighash_base);

// The wallet's side of verify_input: a hedged signature of input `index`.
mldsa87::Signature sign_input(const mldsa87::SigningKey& key, const Hash32& sighash_base,
                              std::uint32_t index);

}  // namespace klov

template <>
struct std::hash<klov::KeyHash> {
  // Keyed: addresses come from callers and files.
  std::size_t operator()(const klov::KeyHash& h) const noexcept {
    return klov::keyed_hash(h.bytes);
  }
};
