/*
 * Follows a key through its whole use: derivation from a seed, hashing into a coin's program,
 * signing, and the check of an input that spends the coin. One fixed seed makes every key
 * reproducible. The refusal cases mostly start from a good signature or coin and spoil one part,
 * so the failure can be tied to that part.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "crypto/sha2.h"
#include "crypto/sighash.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;

// The precomputed seeds in DeriveKeypairUsesTheTaggedSha512Seed depend on exactly these bytes, 0
// to 31.
std::array<std::uint8_t, 32> counting_seed() {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// std::span has no equality operator, so the tests copy into Bytes before comparing.
Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(Keys, DeriveKeypairIsAPureFunctionOfSeedAndIndex) {
  const auto seed = counting_seed();
  const auto a0 = derive_keypair(seed, 0), b0 = derive_keypair(seed, 0), a1 = derive_keypair(seed, 1);
  EXPECT_EQ(a0.public_key, b0.public_key);
  EXPECT_NE(a0.public_key, a1.public_key);
  auto other = seed;
  // Changes the lowest bit of the last seed byte, which a derivation that cut the seed short would
  // miss.
  other[31] ^= 1;
  EXPECT_NE(derive_keypair(other, 0).public_key, a0.public_key);
}

// The key-generation seeds below are SHA-512("klov/key/v1" || 00 01 .. 1f || index LE),
// first half, computed with Python's hashlib.
TEST(Keys, DeriveKeypairUsesTheTaggedSha512Seed) {
  struct Case {
    std::uint32_t index;
    const char* xi;
  };
  // The third index has four different bytes, hashed as 04 03 02 01, so a wrong byte order or a
  // truncated index shows up. Index 0 could reveal neither.
  const Case cases[] = {
      {0, "825a02794e599f1197a5e3faa4584aff0bf4f0cd31082e22934a44ff25454aba"},
      {1, "b2c26d04c98cf82940ad49ed6878848c67155fefc27544c38788d840ae78d45c"},
      {0x01020304, "1323d8ae93ed891312bd50166899c93f3789192e7d8501d0c43846d5e3b94385"},
  };
  for (const auto& c : cases) {
    const Bytes xi = hex(c.xi);
    // The fixed-size span does not check the length, so each xi has to be 32 bytes, the first half
    // of a SHA-512 digest.
    const auto want = mldsa87::keygen_internal(std::span<const std::uint8_t, 32>(xi.data(), 32));
    const auto got = derive_keypair(counting_seed(), c.index);
    EXPECT_EQ(got.public_key, want.public_key) << c.index;
    EXPECT_EQ(to_bytes(got.signing_key.bytes()), to_bytes(want.signing_key.bytes())) << c.index;
  }
}

TEST(Keys, KeyHash) {
  // sha256(sha256(0x0b || "klov/pubkey" || pk)), first 28 bytes, low nibble of byte 27
  // cleared, for pk[i] = i mod 251 (Python's hashlib).
  Bytes pk(mldsa87::kPublicKeySize);
  for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(to_hex(key_hash(pk).view()), "606c8e15d48f599241e25372ded2183b526726c9d2de65b18140a090");

  std::unordered_set<KeyHash> seen;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const KeyHash h = key_hash(derive_keypair(counting_seed(), i).public_key);
    // Real keys must have the cleared nibble as well. By chance a nibble is zero one time in 16,
    // so eight keys in a row leave little room for luck.
    EXPECT_EQ(h.bytes[27] & 0x0F, 0) << i;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Keys, VerifySignature) {
  const auto pair = derive_keypair(counting_seed(), 0);
  const Bytes msg(32, 0x42);
  const auto sig = *mldsa87::sign(pair.signing_key, msg, as_bytes(kTxSignatureContext));
  const Bytes pk = to_bytes(pair.public_key), good = to_bytes(sig);
  EXPECT_TRUE(verify_signature(pk, msg, good, kTxSignatureContext));

  struct Case {
    const char* what;
    Bytes pk, sig;
    std::string ctx;
  };
  // Key and signature arrive with a run-time length, so a byte missing or added must be refused.
  // Byte 100 lies past the 64-byte challenge hash, inside z.
  Bytes short_pk = pk, long_sig = good, flipped = good;
  short_pk.pop_back();
  long_sig.push_back(0);
  flipped[100] ^= 4;
  // ML-DSA allows a context of at most 255 bytes, so the 256-byte one has to come back as a plain
  // false.
  const Case cases[] = {
      {"short key", short_pk, good, std::string(kTxSignatureContext)},
      {"long signature", pk, long_sig, std::string(kTxSignatureContext)},
      {"empty", {}, {}, std::string(kTxSignatureContext)},
      {"flipped bit", pk, flipped, std::string(kTxSignatureContext)},
      {"other context", pk, good, "klov-tx-v2"},
      {"256-byte context", pk, good, std::string(256, 'k')},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_signature(c.pk, msg, c.sig, c.ctx)) << c.what;
}

TEST(Keys, VerifyInput) {
  const auto pair = derive_keypair(counting_seed(), 3);
  const auto other = derive_keypair(counting_seed(), 4);
  // Any 32-byte hash will do as the base, because verify_input() takes the hash and not the
  // transaction.
  const Hash32 base = tagged_hash("test", {as_bytes("a transaction")});
  const std::uint32_t index = 2;
  const Bytes pk = to_bytes(pair.public_key);
  const Bytes program = to_bytes(key_hash(pk).view());
  const Bytes sig = to_bytes(sign_input(pair.signing_key, base, index));
  Bytes short_sig = sig;
  short_sig.pop_back();
  // The message is the right one for this input, so only the context can make this signature fail.
  const Bytes wrong_ctx_sig = to_bytes(*mldsa87::sign(
      pair.signing_key, input_message(base, index).view(), as_bytes("klov-tx-v0")));
  Bytes long_program = program;
  long_program.push_back(0);

  struct Case {
    const char* what;
    std::uint32_t index;
    Witness witness;
    TxOut spent;
    const char* failure;  // null: passes
  };
  // The key is matched to the program before the signature is looked at: "other key" also carries
  // a short signature, yet must report the key. The 29-byte program must not match on its first 28
  // bytes. Versions 1 and 7 pass with an empty witness, so the key and signature rules bind
  // version 0 alone.
  const Case cases[] = {
      {"good", index, {pk, sig}, {1000, 0, program}, nullptr},
      {"version 1, empty witness", index, {}, {1000, 1, program}, nullptr},
      {"version 7, any program", index, {}, {1000, 7, {}}, nullptr},
      {"signature one byte short", index, {pk, short_sig}, {1000, 0, program}, "bad signature"},
      {"signed for another input", index + 1, {pk, sig}, {1000, 0, program}, "bad signature"},
      {"signed with another context", index, {pk, wrong_ctx_sig}, {1000, 0, program}, "bad signature"},
      {"other key, no signature work", index, {to_bytes(other.public_key), short_sig},
       {1000, 0, program}, "public key does not match the coin"},
      {"program one byte long", index, {pk, sig}, {1000, 0, long_program},
       "public key does not match the coin"},
      {"empty program", index, {pk, sig}, {1000, 0, {}}, "public key does not match the coin"},
      {"empty witness, version 0", index, {}, {1000, 0, program},
       "public key does not match the coin"},
  };
  for (const auto& c : cases) {
    const auto r = verify_input(c.index, c.witness, c.spent, base);
    if (!c.failure) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      // This must be ASSERT, since reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind(), ChainError::Kind::Invalid) << c.what;
      EXPECT_EQ(r.error().text(), c.failure) << c.what;
    }
  }
}

}  // namespace
}  // namespace klov
