// ML-DSA-87's external interface: sizes, the context prefix, the hedging randomness, the
// signing key's lifetime and the choice of kernel set.
#include "crypto/mldsa87.h"

#include <atomic>
#include <cstring>

#include <sodium.h>

#include "crypto/mldsa87_backend.h"

namespace klov::mldsa87 {

namespace {

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return has;
}

// Includes cpu_has_avx2, so a processor that passes here passes there too, and current_backend can
// ask for the widest set first.
bool cpu_has_avx512() {
  static const bool has =
      cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw");
  return has;
}

// Does not ask the processor: current_backend and select_backend do that before they install the
// result.
const detail::Backend& backend_of(Backend b) {
  switch (b) {
    case Backend::Avx512:
      return detail::avx512_backend();
    case Backend::Avx2:
      return detail::avx2_backend();
    case Backend::Portable:
      break;
  }
  return detail::portable_backend();
}

// A function-local static, so the default is chosen on first use, even from another file's static
// initializer. Since it holds a pointer, a switch is one atomic store, and a call already running
// keeps the table it loaded.
std::atomic<const detail::Backend*>& current_backend() {
  static std::atomic<const detail::Backend*> backend{&backend_of(
      cpu_has_avx512() ? Backend::Avx512 : cpu_has_avx2() ? Backend::Avx2 : Backend::Portable)};
  return backend;
}

// The acquire pairs with the release store in select_backend: a thread that sees the new pointer
// also sees what was written before it.
const detail::Backend& backend() { return *current_backend().load(std::memory_order_acquire); }

void ensure_sodium() {
  // Idempotent and thread-safe; randombytes_buf wants it done once.
  static const int ready = sodium_init();
  (void)ready;
}

// 0 || byte(|ctx|) || ctx: the part of M' in front of the message (Alg. 2 and 3).
struct ContextPrefix {
  // Room for the longest context, 2 + 255 = 257 bytes; only the first `size` of them are set.
  std::uint8_t bytes[2 + kMaxContextSize];
  std::size_t size;
};

// Callers must refuse contexts above kMaxContextSize first, because the length has to fit one byte
// and the copy a fixed buffer. A 10-byte context gives 00 0A, then its bytes, and size 12. The
// test for empty keeps a possibly null pointer away from memcpy.
ContextPrefix context_prefix(ByteView context) {
  ContextPrefix p;
  p.bytes[0] = 0;
  p.bytes[1] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(p.bytes + 2, context.data(), context.size());
  p.size = 2 + context.size();
  return p;
}

}  // namespace

std::optional<SigningKey> SigningKey::from_bytes(ByteView sk) {
  // The size comes first because sk_well_formed gets a bare pointer and cannot know the length.
  if (sk.size() != kSecretKeySize) return std::nullopt;
  if (!backend().sk_well_formed(sk.data())) return std::nullopt;
  SigningKey key;
  std::memcpy(key.sk_.data(), sk.data(), kSecretKeySize);
  return key;
}

// The bytes live inside the object, so a move has to copy them; wiping the source leaves just the
// new key holding the secret.
SigningKey::SigningKey(SigningKey&& other) noexcept {
  std::memcpy(sk_.data(), other.sk_.data(), kSecretKeySize);
  sodium_memzero(other.sk_.data(), kSecretKeySize);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-assignment would wipe the key it is meant to keep.
  if (this != &other) {
    std::memcpy(sk_.data(), other.sk_.data(), kSecretKeySize);
    sodium_memzero(other.sk_.data(), kSecretKeySize);
  }
  return *this;
}

SigningKey::~SigningKey() { sodium_memzero(sk_.data(), kSecretKeySize); }

// As a friend it lets the kernel write straight into sk_, so no extra buffer here holds the
// secret; moving key into the pair wipes the local one.
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> seed) {
  SigningKey key;
  PublicKey pk;
  backend().keygen(seed.data(), pk.data(), key.sk_.data());
  return KeyPair{pk, std::move(key)};
}

KeyPair keygen() {
  ensure_sodium();
  std::array<std::uint8_t, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  KeyPair pair = keygen_internal(seed);
  // The seed alone reproduces the whole key pair, so it is as secret as the signing key.
  sodium_memzero(seed.data(), seed.size());
  return pair;
}

Signature sign_internal(const SigningKey& key, ByteView message_prime,
                        std::span<const std::uint8_t, kRandomSize> rnd) {
  Signature sig;
  // The prefix is null with length 0 because message_prime already contains whatever precedes the
  // message.
  backend().sign(key.bytes().data(), nullptr, 0, message_prime.data(), message_prime.size(),
                 rnd.data(), sig.data());
  return sig;
}

std::expected<Signature, SignError> sign_with_random(const SigningKey& key, ByteView message,
                                                     ByteView context,
                                                     std::span<const std::uint8_t, kRandomSize> rnd) {
  if (context.size() > kMaxContextSize) return std::unexpected(SignError::ContextTooLong);
  const ContextPrefix prefix = context_prefix(context);
  Signature sig;
  // Prefix and message go in as two pieces, which saves joining them in a buffer sized by the
  // message. verify must pass the same two pieces for the signature to hold.
  backend().sign(key.bytes().data(), prefix.bytes, prefix.size, message.data(), message.size(),
                 rnd.data(), sig.data());
  return sig;
}

std::expected<Signature, SignError> sign(const SigningKey& key, ByteView message,
                                         ByteView context) {
  ensure_sodium();
  std::array<std::uint8_t, kRandomSize> rnd;
  randombytes_buf(rnd.data(), rnd.size());
  auto sig = sign_with_random(key, message, context, rnd);
  // The result is kept in sig first so that rnd is wiped on the error path as well.
  sodium_memzero(rnd.data(), rnd.size());
  return sig;
}

bool verify(ByteView public_key, ByteView message, ByteView signature, ByteView context) {
  // The kernel receives these two as pointers without lengths, so this is where their sizes must
  // be settled.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  if (context.size() > kMaxContextSize) return false;
  const ContextPrefix prefix = context_prefix(context);
  return backend().verify(public_key.data(), prefix.bytes, prefix.size, message.data(),
                          message.size(), signature.data());
}

bool verify_internal(ByteView public_key, ByteView message_prime, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  return backend().verify(public_key.data(), nullptr, 0, message_prime.data(),
                          message_prime.size(), signature.data());
}

bool backend_available(Backend b) {
  switch (b) {
    case Backend::Avx512:
      return cpu_has_avx512();
    case Backend::Avx2:
      return cpu_has_avx2();
    case Backend::Portable:
      break;
  }
  return true;
}

bool select_backend(Backend b) {
  if (!backend_available(b)) return false;
  current_backend().store(&backend_of(b), std::memory_order_release);
  return true;
}

Backend active_backend() {
  const detail::Backend* active = current_backend().load(std::memory_order_acquire);
  // The set is recognized by the address of its table, so backend_of must return the same object
  // each time; a table that matches neither vector set is reported as Portable.
  for (Backend b : {Backend::Avx512, Backend::Avx2})
    if (active == &backend_of(b)) return b;
  return Backend::Portable;
}

}  // namespace klov::mldsa87
