/*
 * Computes BLAKE2b incrementally and builds the longer H' output by chaining such digests. Input
 * passes through update(), which compresses full blocks straight from the caller's memory where it
 * can and buffers the rest; finish() pads and compresses the held-back last block. Both advance
 * the byte counter before calling compress(), which mixes that counter into the chaining state.
 * finish() alters the state, so each object yields one digest, and a wipe has to come after it.
 */
#include "crypto/blake2b.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "ser/reader.h"

namespace klov {

static_assert(std::endian::native == std::endian::little, "words are read in place");

namespace {

constexpr const auto& kIv = kBlake2bIv;
constexpr const auto& kSigma = kBlake2bSigma;

[[gnu::always_inline]] inline void mix(std::uint64_t* v, int a, int b, int c, int d,
                                       std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

// Inlined with a constant round number, the sigma lookups fold into fixed offsets.
template <int R>
[[gnu::always_inline]] inline void round(std::uint64_t* v, const std::uint64_t* m) {
  constexpr const std::uint8_t* s = kSigma[R];
  // Four mixes on the columns of the 4x4 word matrix, then four on its diagonals, so that each
  // word reaches the others over successive rounds.
  mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <int... R>
[[gnu::always_inline]] inline void all_rounds(std::uint64_t* v, const std::uint64_t* m,
                                              std::integer_sequence<int, R...>) {
  (round<R>(v, m), ...);
}

}  // namespace

Blake2b::Blake2b(std::size_t digest_len) : h_(kIv), digest_len_(digest_len) {
  // First word of the parameter block: digest length in the low byte, key length 0, fanout 1 and
  // depth 1. A 32-byte digest is therefore not a prefix of the 64-byte one.
  h_[0] ^= 0x01010000 ^ std::uint64_t(digest_len);
}

void Blake2b::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  std::memcpy(m, block, sizeof m);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The counter must already include this block's bytes.
  v[12] ^= t0_;
  v[13] ^= t1_;
  if (last) v[14] = ~v[14];
  all_rounds(v, m, std::make_integer_sequence<int, 12>{});
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

Blake2b& Blake2b::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // The last block is compressed with the final flag, so a full buffer waits until more
  // input shows that it is not the last.
  while (n > 0) {
    if (buffered_ == kBlockSize) {
      t0_ += kBlockSize;
      // An unsigned sum smaller than what was added has wrapped, so carry into the high word.
      if (t0_ < kBlockSize) ++t1_;
      compress(buf_.data(), false);
      buffered_ = 0;
    }
    // Strictly more than a block, because an exact block may be the last and must be buffered.
    // From an empty buffer, 300 bytes compress two blocks directly and leave 44 buffered.
    if (buffered_ == 0 && n > kBlockSize) {
      t0_ += kBlockSize;
      if (t0_ < kBlockSize) ++t1_;
      compress(p, false);
      p += kBlockSize;
      n -= kBlockSize;
      continue;
    }
    std::size_t take = std::min(n, kBlockSize - buffered_);
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
  }
  return *this;
}

void Blake2b::finish(std::span<std::uint8_t> out) {
  // Counts only real input bytes, not the zero padding. Empty input thus compresses one zero block
  // with a counter of 0.
  t0_ += buffered_;
  if (t0_ < buffered_) ++t1_;
  std::memset(buf_.data() + buffered_, 0, kBlockSize - buffered_);
  compress(buf_.data(), true);
  std::memcpy(out.data(), h_.data(), digest_len_);
}

void Blake2b::wipe() {
  // The counter and the IV are not restored, so the object cannot start another hash after this.
  sodium_memzero(h_.data(), sizeof h_);
  sodium_memzero(buf_.data(), buf_.size());
  buffered_ = 0;
}

void blake2b(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) {
  Blake2b b(out.size());
  for (ByteView part : parts) b.update(part);
  b.finish(out);
}

void blake2b_long(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts, bool wipe) {
  std::uint8_t len_le[4];
  // H' hashes the requested length ahead of the input, so outputs of different lengths are
  // unrelated.
  store_le32(len_le, static_cast<std::uint32_t>(out.size()));
  Blake2b first(std::min(out.size(), Blake2b::kMaxDigest));
  first.update(len_le);
  for (ByteView part : parts) first.update(part);
  if (out.size() <= Blake2b::kMaxDigest) {
    first.finish(out);
    if (wipe) first.wipe();
    return;
  }
  // V1 = H(T || A), V(i+1) = H(Vi); each Vi gives its first 32 bytes, the last V
  // (of the remaining length) is taken whole.
  std::uint8_t v[Blake2b::kMaxDigest];
  first.finish(v);
  if (wipe) first.wipe();
  std::size_t pos = 0;
  std::size_t left = out.size();
  // For 100 bytes: 32 are copied, leaving 68, so another full 64-byte digest follows; 32 more are
  // copied, leaving 36, and the last digest is made 36 bytes long and written straight to out.
  while (left > Blake2b::kMaxDigest) {
    std::memcpy(out.data() + pos, v, 32);
    pos += 32;
    left -= 32;
    Blake2b next(std::min(left, Blake2b::kMaxDigest));
    next.update(v);
    if (left > Blake2b::kMaxDigest) {
      next.finish(v);
    } else {
      next.finish(out.subspan(pos, left));
      left = 0;
    }
    if (wipe) next.wipe();
  }
  if (wipe) sodium_memzero(v, sizeof v);
}

}  // namespace klov
