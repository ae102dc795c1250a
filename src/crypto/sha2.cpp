// The low-level SHA interface is deprecated in OpenSSL 3 but is the fastest path to its
// SHA-NI code: it needs no context allocation or algorithm fetch per hash.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sha2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace klov {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256));

namespace {
SHA256_CTX* ctx(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

Sha256::Sha256() { SHA256_Init(ctx(state_)); }

Sha256& Sha256::update(ByteView data) {
  SHA256_Update(ctx(state_), data.data(), data.size());
  return *this;
}

Hash32 Sha256::finish() {
  Hash32 out;
  SHA256_Final(out.data(), ctx(state_));
  return out;
}

// Not OpenSSL's one-shot SHA256(): in OpenSSL 3 it fetches the algorithm on every call,
// which costs more than hashing a header.
Hash32 sha256(ByteView data) { return Sha256().update(data).finish(); }

Hash32 sha256d(ByteView data) { return sha256(sha256(data).view()); }

Hash64 sha512(ByteView data) {
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, data.data(), data.size());
  Hash64 out;
  SHA512_Final(out.data(), &ctx);
  // The input may be a key-derivation secret; SHA512_Final leaves the state behind.
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

Hash32 tagged_hash(std::string_view tag, std::initializer_list<ByteView> parts) {
  Sha256 h;
  const std::uint8_t len = static_cast<std::uint8_t>(tag.size());
  h.update(ByteView(&len, 1)).update(as_bytes(tag));
  for (ByteView part : parts) h.update(part);
  return sha256(h.finish().view());
}

}  // namespace klov
