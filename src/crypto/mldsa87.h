// ML-DSA-87 (FIPS 204, August 2024): key generation, signing and verification, pure form
// (no pre-hash). The kernels exist twice, portable and AVX2; the AVX2 set is used when the
// processor has it, and select_backend lets tests and benchmarks pin either one.
//
// Secret material (the seed, the signing key and everything derived from them) never
// chooses a branch or a memory address, except through rejection sampling: the signing
// loop and the sampling of s1 and s2, where only how many candidates were refused shows.
// It is wiped with sodium_memzero before its memory is released. Sign and verify
// allocate nothing on the heap; their work areas are on the stack (about 110 KB for
// signing, 100 KB for key generation, 75 KB for verification).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ser/bytes.h"

namespace klov::mldsa87 {

inline constexpr std::size_t kSeedSize = 32;        // xi of KeyGen_internal
inline constexpr std::size_t kRandomSize = 32;      // rnd of Sign_internal
inline constexpr std::size_t kPublicKeySize = 2592;
inline constexpr std::size_t kSecretKeySize = 4896;
inline constexpr std::size_t kSignatureSize = 4627;
inline constexpr std::size_t kMaxContextSize = 255;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

struct KeyPair;
class SigningKey;
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> seed);

// A signing key: the FIPS 204 sk encoding (rho, K, tr, s1, s2, t0), which is what signing
// expands from. Move-only; every instance, moved-from ones included, wipes its bytes when
// destroyed.
class SigningKey {
 public:
  // From an sk encoding: exactly 4,896 bytes whose s1 and s2 coefficients lie within
  // [-2, 2]; none otherwise. Does not check that the rest belongs to any public key.
  static std::optional<SigningKey> from_bytes(ByteView sk);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The sk encoding. Secret: a caller that copies it owns the wiping of the copy.
  std::span<const std::uint8_t, kSecretKeySize> bytes() const { return sk_; }

 private:
  SigningKey() = default;
  friend KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> seed);

  std::array<std::uint8_t, kSecretKeySize> sk_{};
};

// Made only by key generation (not default-constructible).
struct KeyPair {
  PublicKey public_key;
  SigningKey signing_key;
};

// ML-DSA.KeyGen_internal (Alg. 6): a pure function of the 32-byte seed. Never fails.
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> seed);
// ML-DSA.KeyGen (Alg. 1): a fresh seed from randombytes_buf, then keygen_internal.
KeyPair keygen();

enum class SignError : std::uint8_t {
  ContextTooLong,  // the context has more than 255 bytes
};

// ML-DSA.Sign (Alg. 2), hedged: 32 fresh random bytes from randombytes_buf.
// Fails only for a context longer than 255 bytes.
std::expected<Signature, SignError> sign(const SigningKey& key, ByteView message,
                                         ByteView context);
// The same with the caller's rnd (32 zero bytes give the deterministic variant).
std::expected<Signature, SignError> sign_with_random(const SigningKey& key, ByteView message,
                                                     ByteView context,
                                                     std::span<const std::uint8_t, kRandomSize> rnd);
// ML-DSA.Sign_internal (Alg. 7) over M' as given. Never fails.
Signature sign_internal(const SigningKey& key, ByteView message_prime,
                        std::span<const std::uint8_t, kRandomSize> rnd);

// ML-DSA.Verify (Alg. 3). False for a public key or signature of the wrong size, a
// context of 256 bytes or more, a malformed hint or out-of-range z, or a signature that
// does not hold. Never throws; reads nothing outside the given views.
bool verify(ByteView public_key, ByteView message, ByteView signature, ByteView context);
// ML-DSA.Verify_internal (Alg. 8) over M' as given; false under the same conditions.
bool verify_internal(ByteView public_key, ByteView message_prime, ByteView signature);

// Which kernel set runs. The default is the last one the processor has: Avx2 needs AVX2
// and BMI2, Avx512 those and AVX-512F, VL and BW.
enum class Backend : std::uint8_t { Portable, Avx2, Avx512 };
bool backend_available(Backend backend);
// Switches the whole process to `backend`; false (and nothing changes) when it is not
// available. Meant for tests and benchmarks; safe to call while other threads sign.
bool select_backend(Backend backend);
Backend active_backend();

}  // namespace klov::mldsa87
