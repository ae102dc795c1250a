/*
 * Derives wallet key pairs from a seed, reduces public keys to the hashes that outputs carry, and
 * signs and checks single inputs. sign_input and verify_input must build the same message from
 * signature base and index and pass the same context, or no signature would verify. verify_input
 * compares the cheap key hash first and reaches the ML-DSA check only when the key matches.
 */
#include "crypto/keys.h"

#include <sodium.h>

#include "crypto/sha2.h"
#include "crypto/sighash.h"

namespace klov {

KeyHash key_hash(ByteView pubkey) {
  const Hash32 full = tagged_hash(kPubkeyHashTag, {pubkey});
  KeyHash h;
  std::memcpy(h.bytes.data(), full.data(), kKeyHashSize);
  // The mask keeps the upper half of the last byte, so 0xAB becomes 0xA0. verify_input compares
  // all 28 bytes, so a program with one of these low bits set matches no key.
  h.bytes[kKeyHashSize - 1] &= 0xF0;
  return h;
}

mldsa87::KeyPair derive_keypair(std::span<const std::uint8_t, 32> seed, std::uint32_t index) {
  constexpr std::size_t kTagLen = kKeyDerivationTag.size();
  std::uint8_t input[kTagLen + 32 + 4];
  std::memcpy(input, kKeyDerivationTag.data(), kTagLen);
  std::memcpy(input + kTagLen, seed.data(), 32);
  // The shifts put the low byte first whatever the host's byte order: index 258 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) input[kTagLen + 32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  Hash64 digest = sha512(ByteView(input, sizeof input));
  mldsa87::KeyPair pair =
      mldsa87::keygen_internal(std::span<const std::uint8_t, 32>(digest.data(), 32));
  // input holds the wallet seed and digest the key's own seed. A plain memset on dying locals
  // could be optimized away; sodium_memzero is not.
  sodium_memzero(input, sizeof input);
  sodium_memzero(digest.data(), digest.size());
  return pair;
}

bool verify_signature(ByteView pubkey, ByteView message, ByteView signature,
                      std::string_view context) {
  if (pubkey.size() != mldsa87::kPublicKeySize || signature.size() != mldsa87::kSignatureSize)
    return false;
  if (context.size() > mldsa87::kMaxContextSize) return false;
  // Fixed buffers of the exact sizes: nothing past this point sees the caller's lengths.
  mldsa87::PublicKey pk;
  mldsa87::Signature sig;
  std::memcpy(pk.data(), pubkey.data(), pk.size());
  std::memcpy(sig.data(), signature.data(), sig.size());
  return mldsa87::verify(pk, message, sig, as_bytes(context));
}

ChainResult<void> verify_input(std::uint32_t index, const Witness& witness, const TxOut& spent,
                               const Hash32& sighash_base) {
  // Versions this release does not know are spendable; only policy refuses them.
  if (spent.version != 0) return {};
  const KeyHash expected = key_hash(witness.pubkey);
  if (spent.program.size() != kKeyHashSize ||
      std::memcmp(spent.program.data(), expected.bytes.data(), kKeyHashSize) != 0)
    return std::unexpected(ChainError::invalid(std::string(kKeyMismatchText)));
  const Hash32 message = input_message(sighash_base, index);
  if (!verify_signature(witness.pubkey, message.view(), witness.signature, kTxSignatureContext))
    return std::unexpected(ChainError::invalid(std::string(kBadSignatureText)));
  return {};
}

mldsa87::Signature sign_input(const mldsa87::SigningKey& key, const Hash32& sighash_base,
                              std::uint32_t index) {
  const Hash32 message = input_message(sighash_base, index);
  // The context is a fixed 10 bytes, so signing cannot fail.
  return *mldsa87::sign(key, message.view(), as_bytes(kTxSignatureContext));
}

}  // namespace klov
