// Inside of the ML-DSA-87 module: parameters, coefficient arithmetic, encodings, samplers
// and the three internal algorithms of FIPS 204 as a template over a kernel set (NTT,
// pointwise products, matrix and vector expansion). mldsa87_portable.cpp and
// mldsa87_avx2.cpp each instantiate it once. Everything here has internal linkage and
// uses no out-of-line library templates: a shared inline function compiled in the AVX2
// file (with -mavx2) could otherwise be picked by the linker for the portable path.
//
// Representation: coefficients are int32. Outside the NTT domain a value is kept centered
// where its size is checked (|a| small) and in [0, q) where it is decomposed or encoded.
// NTT-domain values are in plain (not Montgomery) form; a pointwise product carries a
// factor 2^-32, which the inverse NTT's final scaling takes back out.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sodium.h>

#include "crypto/keccak.h"
#include "crypto/mldsa87_backend.h"

namespace klov::mldsa87::detail {
namespace {

constexpr int N = 256;
constexpr int K = 8;
constexpr int L = 7;
constexpr int ETA = 2;
constexpr int TAU = 60;
constexpr int OMEGA = 75;
constexpr int D = 13;
constexpr std::int32_t Q = 8380417;
constexpr std::int32_t GAMMA1 = 1 << 19;
constexpr std::int32_t GAMMA2 = (Q - 1) / 32;
constexpr std::int32_t BETA = TAU * ETA;

constexpr std::size_t kCtildeBytes = 64;  // lambda / 4
constexpr std::size_t kT1Bytes = 320;     // 256 x 10 bits
constexpr std::size_t kEtaBytes = 96;     // 256 x 3 bits
constexpr std::size_t kT0Bytes = 416;     // 256 x 13 bits
constexpr std::size_t kZBytes = 640;      // 256 x 20 bits
constexpr std::size_t kW1Bytes = 128;     // 256 x 4 bits
constexpr std::size_t kPkBytes = 32 + K * kT1Bytes;
constexpr std::size_t kSkBytes = 32 + 32 + 64 + (L + K) * kEtaBytes + K * kT0Bytes;
constexpr std::size_t kSigBytes = kCtildeBytes + L * kZBytes + OMEGA + K;
static_assert(kPkBytes == 2592 && kSkBytes == 4896 && kSigBytes == 4627);

// ---- Constants, derived at compile time ----

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  b %= Q;
  while (e > 0) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}

constexpr std::int32_t centered(std::int64_t x) {
  x %= Q;
  if (x < 0) x += Q;
  if (x > Q / 2) x -= Q;
  return static_cast<std::int32_t>(x);
}

constexpr unsigned bit_reverse8(unsigned m) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1u) << (7 - i);
  return r;
}

constexpr std::uint32_t QINV = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(Q) * QINV == 1u);
constexpr std::int64_t kMont = (std::int64_t(1) << 32) % Q;  // 2^32 mod q
constexpr std::int32_t ZETA = 1753;                          // a 512th root of unity
static_assert(pow_mod(ZETA, 256) == Q - 1);

struct ZetaTable {
  std::int32_t z[N];  // zeta^brv8(m) * 2^32 mod q, centered
};

constexpr ZetaTable make_zetas() {
  ZetaTable t{};
  for (unsigned m = 0; m < N; ++m) t.z[m] = centered(pow_mod(ZETA, bit_reverse8(m)) * kMont);
  return t;
}

inline constexpr ZetaTable kZetas = make_zetas();
// 2^64 / 256 mod q: one Montgomery product by this takes out the 256 of the inverse
// transform and puts back the 2^32 that a pointwise product removed.
inline constexpr std::int32_t kInvNttScale = centered(kMont * kMont % Q * pow_mod(256, Q - 2));

// ---- Coefficient arithmetic ----

// a * 2^-32 mod q in (-q, q), for |a| < 2^31 * q.
inline std::int32_t montgomery_reduce(std::int64_t a) {
  const std::int32_t m =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a)) * QINV);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(m) * Q) >> 32);
}

inline std::int32_t montgomery_mul(std::int32_t a, std::int32_t b) {
  return montgomery_reduce(static_cast<std::int64_t>(a) * b);
}

// A representative of a mod q with |r| <= 6,291,200, for a <= 2^31 - 2^22 - 1. A value
// v + k*q with |v| < 2^21 and |k| <= 256 comes back as v exactly.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// (-q, q) to [0, q).
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & Q); }

inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

inline std::int32_t abs32(std::int32_t a) {
  const std::int32_t s = a >> 31;
  return (a ^ s) - s;
}

// Decompose (Alg. 36) for 2*gamma2 = 523,776 = 512 * 1023, a in [0, q): a = r1*2*gamma2 + r0
// with r0 in (-gamma2, gamma2], except that r1 = 16 becomes r1 = 0, r0 - 1. No branch and
// no division: floor(b / 1023) = (1025 b + 512) >> 20 for b < 16,880.
inline std::int32_t high_bits(std::int32_t a) {
  const std::int32_t b = (a + GAMMA2 - 1) >> 9;
  const std::int32_t r1 = (b * 1025 + 512) >> 20;  // 0..16
  return r1 & 15;
}

inline std::int32_t low_bits(std::int32_t a) {
  const std::int32_t b = (a + GAMMA2 - 1) >> 9;
  const std::int32_t r1 = (b * 1025 + 512) >> 20;
  const std::int32_t wrap = (15 - r1) >> 31;  // -1 when r1 = 16
  return a - r1 * 2 * GAMMA2 + wrap;
}

// UseHint (Alg. 40) for a in [0, q).
inline std::int32_t use_hint(std::int32_t a, std::int32_t hint) {
  const std::int32_t r1 = high_bits(a);
  const std::int32_t r0 = low_bits(a);
  const std::int32_t up = ((-r0) >> 31) & 1;  // r0 > 0
  const std::int32_t delta = hint * (2 * up - 1);
  return (r1 + delta) & 15;
}

// ---- Polynomials ----

static_assert(sizeof(Poly) == N * sizeof(std::int32_t));

using PolyVecL = Poly[L];
using PolyVecK = Poly[K];
using PolyMatrix = Poly[K][L];

inline void poly_copy(Poly& r, const Poly& a) { std::memcpy(r.c, a.c, sizeof r.c); }

// Whether any |a_i| >= bound, for centered a; one branch-free pass.
inline bool poly_exceeds(const Poly& a, std::int32_t bound) {
  std::int32_t flag = 0;
  for (int i = 0; i < N; ++i) flag |= (bound - 1 - abs32(a.c[i]));
  return flag < 0;
}

// The scalar kernels; the AVX2 set replaces them where it pays.
inline void ntt_scalar(Poly& p) {
  std::int32_t* a = p.c;
  unsigned k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int32_t zeta = kZetas.z[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_mul(zeta, a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Input: any coefficients below 2^31 - 2^22 in size. Output in (-q, q).
inline void invntt_scalar(Poly& p) {
  std::int32_t* a = p.c;
  for (int j = 0; j < N; ++j) a[j] = reduce32(a[j]);
  unsigned k = N;
  for (int len = 1; len < N; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int32_t zeta = -kZetas.z[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_mul(zeta, t - a[j + len]);
      }
    }
  }
  for (int j = 0; j < N; ++j) a[j] = montgomery_mul(kInvNttScale, a[j]);
}

inline void pointwise_scalar(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) r.c[i] = montgomery_mul(a.c[i], b.c[i]);
}

// sum_j a_j b_j 2^-32 over L terms, the 64-bit products added first and reduced once:
// with |a| < q and |b| < 9q the sum stays below 2^31 q.
inline void dot_scalar(Poly& r, const Poly* a, const Poly* b) {
  for (int i = 0; i < N; ++i) {
    std::int64_t acc = 0;
    for (int j = 0; j < L; ++j) acc += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
    r.c[i] = montgomery_reduce(acc);
  }
}

// ---- Bit packing (FIPS 204 7.1: bits little-endian within coefficients and bytes) ----

template <int Bits, class Value>
inline void pack_bits(std::uint8_t* out, Value value) {
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t o = 0;
  for (int i = 0; i < N; ++i) {
    acc |= std::uint64_t(value(i)) << have;
    have += Bits;
    while (have >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

template <int Bits, class Store>
inline void unpack_bits(const std::uint8_t* in, Store store) {
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t p = 0;
  for (int i = 0; i < N; ++i) {
    while (have < Bits) {
      acc |= std::uint64_t(in[p++]) << have;
      have += 8;
    }
    store(i, static_cast<std::int32_t>(acc & ((std::uint64_t(1) << Bits) - 1)));
    acc >>= Bits;
    have -= Bits;
  }
}

// The hot encodings get their own loops; the generic packer serves the rest.
inline void pack_t1(std::uint8_t* out, const Poly& a) {
  for (int i = 0; i < N / 4; ++i, out += 5) {
    const auto* c = a.c + 4 * i;
    out[0] = static_cast<std::uint8_t>(c[0]);
    out[1] = static_cast<std::uint8_t>((c[0] >> 8) | (c[1] << 2));
    out[2] = static_cast<std::uint8_t>((c[1] >> 6) | (c[2] << 4));
    out[3] = static_cast<std::uint8_t>((c[2] >> 4) | (c[3] << 6));
    out[4] = static_cast<std::uint8_t>(c[3] >> 2);
  }
}
inline void unpack_t1(Poly& a, const std::uint8_t* in) {
  for (int i = 0; i < N / 4; ++i, in += 5) {
    auto* c = a.c + 4 * i;
    c[0] = in[0] | ((in[1] & 0x03) << 8);
    c[1] = (in[1] >> 2) | ((in[2] & 0x0F) << 6);
    c[2] = (in[2] >> 4) | ((in[3] & 0x3F) << 4);
    c[3] = (in[3] >> 6) | (in[4] << 2);
  }
}
inline void pack_eta(std::uint8_t* out, const Poly& a) {
  pack_bits<3>(out, [&](int i) { return std::uint32_t(ETA - a.c[i]); });
}
inline void unpack_eta(Poly& a, const std::uint8_t* in) {
  unpack_bits<3>(in, [&](int i, std::int32_t v) { a.c[i] = ETA - v; });
}
inline void pack_t0(std::uint8_t* out, const Poly& a) {
  pack_bits<13>(out, [&](int i) { return std::uint32_t((1 << (D - 1)) - a.c[i]); });
}
inline void unpack_t0(Poly& a, const std::uint8_t* in) {
  unpack_bits<13>(in, [&](int i, std::int32_t v) { a.c[i] = (1 << (D - 1)) - v; });
}
inline void pack_z(std::uint8_t* out, const Poly& a) {
  for (int i = 0; i < N / 2; ++i, out += 5) {
    const std::uint32_t v0 = static_cast<std::uint32_t>(GAMMA1 - a.c[2 * i]);
    const std::uint32_t v1 = static_cast<std::uint32_t>(GAMMA1 - a.c[2 * i + 1]);
    out[0] = static_cast<std::uint8_t>(v0);
    out[1] = static_cast<std::uint8_t>(v0 >> 8);
    out[2] = static_cast<std::uint8_t>((v0 >> 16) | (v1 << 4));
    out[3] = static_cast<std::uint8_t>(v1 >> 4);
    out[4] = static_cast<std::uint8_t>(v1 >> 12);
  }
}
inline void unpack_z(Poly& a, const std::uint8_t* in) {
  for (int i = 0; i < N / 2; ++i, in += 5) {
    const std::int32_t v0 = in[0] | (in[1] << 8) | ((in[2] & 0x0F) << 16);
    const std::int32_t v1 = (in[2] >> 4) | (in[3] << 4) | (in[4] << 12);
    a.c[2 * i] = GAMMA1 - v0;
    a.c[2 * i + 1] = GAMMA1 - v1;
  }
}
// w1Encode (Alg. 28) of one polynomial with coefficients in [0, 15].
inline void pack_w1(std::uint8_t* out, const Poly& a) {
  for (int i = 0; i < N / 2; ++i)
    out[i] = static_cast<std::uint8_t>(a.c[2 * i] | (a.c[2 * i + 1] << 4));
}

// HintBitPack (Alg. 20). The hint is public once the signature is out.
inline void pack_hints(std::uint8_t* out, const std::uint8_t (&h)[K][N]) {
  std::memset(out, 0, OMEGA + K);
  unsigned index = 0;
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < N; ++j)
      if (h[i][j]) out[index++] = static_cast<std::uint8_t>(j);
    out[OMEGA + i] = static_cast<std::uint8_t>(index);
  }
}

// HintBitUnpack (Alg. 21): false for any encoding the packer cannot produce.
inline bool unpack_hints(std::uint8_t (&h)[K][N], const std::uint8_t* in) {
  std::memset(h, 0, sizeof h);
  unsigned index = 0;
  for (int i = 0; i < K; ++i) {
    const unsigned end = in[OMEGA + i];
    if (end < index || end > unsigned(OMEGA)) return false;
    const unsigned first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i][in[index]] = 1;
    }
  }
  for (unsigned j = index; j < unsigned(OMEGA); ++j)
    if (in[j] != 0) return false;
  return true;
}

// ---- Samplers ----

inline std::uint64_t load64le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store64le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// RejNTTPoly's inner step (Alg. 14 with CoeffFromThreeBytes): fills a from ctr on with
// the accepted 23-bit values in buf; returns the new count. Public input only.
inline unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                            std::size_t len) {
  for (std::size_t pos = 0; ctr < unsigned(N) && pos + 3 <= len; pos += 3) {
    const std::uint32_t t = std::uint32_t(buf[pos]) | (std::uint32_t(buf[pos + 1]) << 8) |
                            (std::uint32_t(buf[pos + 2] & 0x7F) << 16);
    // Written always, kept when accepted: no branch to mispredict.
    a[ctr] = static_cast<std::int32_t>(t);
    ctr += t < std::uint32_t(Q);
  }
  return ctr;
}

// RejBoundedPoly's inner step (Alg. 15 with CoeffFromHalfByte for eta = 2). The nibbles
// are secret: a rejected one is written over by the next; only how many are rejected
// shows, and that says nothing about the accepted ones.
inline unsigned rej_eta(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                        std::size_t len) {
  for (std::size_t pos = 0; pos < len; ++pos) {
    for (int half = 0; half < 2; ++half) {
      if (ctr >= unsigned(N)) return ctr;
      const std::uint32_t b = half ? std::uint32_t(buf[pos] >> 4) : std::uint32_t(buf[pos] & 15);
      const std::uint32_t mod5 = b - 5 * ((b * 205) >> 10);
      a[ctr] = ETA - static_cast<std::int32_t>(mod5);
      ctr += ((b + 1) >> 4) ^ 1u;  // accepted when b < 15
    }
  }
  return ctr;
}

constexpr std::size_t kRate128 = 168;
constexpr std::size_t kRate256 = 136;
constexpr std::size_t kUniformBlocks = 5;  // 280 candidates; rarely short of 256
constexpr std::size_t kEtaBlocks = 2;      // 544 candidates, about 510 accepted
constexpr std::size_t kMaskBlocks = (kZBytes + kRate256 - 1) / kRate256;

// SampleInBall (Alg. 29). c~ is public (it is part of the signature).
inline void sample_in_ball(Poly& c, const std::uint8_t* ctilde) {
  Shake256 h;
  h.absorb(ByteView(ctilde, kCtildeBytes));
  std::uint8_t buf[kRate256];
  h.squeeze(buf);
  std::uint64_t signs = load64le(buf);
  std::size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = N - TAU; i < N; ++i) {
    unsigned j;
    do {
      if (pos == sizeof buf) {
        h.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > unsigned(i));
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// One stream at a time.
inline void expand_a_single(PolyMatrix& a, const std::uint8_t* rho) {
  for (int r = 0; r < K; ++r) {
    for (int s = 0; s < L; ++s) {
      const std::uint8_t idx[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
      Shake128 h;
      h.absorb(ByteView(rho, 32)).absorb(idx);
      std::uint8_t buf[kUniformBlocks * kRate128];
      h.squeeze(buf);
      unsigned ctr = rej_uniform(a[r][s].c, 0, buf, sizeof buf);
      while (ctr < unsigned(N)) {
        h.squeeze(std::span(buf, kRate128));
        ctr = rej_uniform(a[r][s].c, ctr, buf, kRate128);
      }
    }
  }
}

inline void expand_s_single(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
  std::uint8_t buf[kEtaBlocks * kRate256];
  for (int r = 0; r < L + K; ++r) {
    Poly& out = r < L ? s1[r] : s2[r - L];
    const std::uint8_t nonce[2] = {static_cast<std::uint8_t>(r), 0};
    Shake256 h;
    h.absorb(ByteView(rhop, 64)).absorb(nonce);
    h.squeeze(buf);
    unsigned ctr = rej_eta(out.c, 0, buf, sizeof buf);
    while (ctr < unsigned(N)) {
      h.squeeze(std::span(buf, kRate256));
      ctr = rej_eta(out.c, ctr, buf, kRate256);
    }
  }
  sodium_memzero(buf, sizeof buf);
}

inline void expand_mask_single(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
  std::uint8_t buf[kZBytes];
  for (int r = 0; r < L; ++r) {
    const std::uint32_t n = kappa + std::uint32_t(r);
    const std::uint8_t nonce[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    Shake256 h;
    h.absorb(ByteView(rhopp, 64)).absorb(nonce);
    h.squeeze(buf);
    unpack_z(y[r], buf);
  }
  sodium_memzero(buf, sizeof buf);
}

// W streams at once through a W-way kernel set X: X::kWays = W, X::run(state) permutes
// 25 W interleaved lanes (lane i of stream j at state[W i + j]), X::rej_uniform has the
// contract of rej_uniform. Every input is shorter than one block, so absorbing is one
// padded block.
template <int W>
inline void multi_absorb_once(std::uint64_t* s, std::size_t rate, const std::uint8_t* const* in,
                              std::size_t len, int lanes = W) {
  const std::size_t words = len / 8;
  for (int j = 0; j < lanes; ++j) {
    for (std::size_t w = 0; w < 25; ++w) s[W * w + j] = 0;
    for (std::size_t w = 0; w < words; ++w) s[W * w + j] = load64le(in[j] + 8 * w);
    std::uint64_t tail = std::uint64_t(0x1F) << (8 * (len % 8));
    for (std::size_t i = 8 * words; i < len; ++i) tail |= std::uint64_t(in[j][i]) << (8 * (i % 8));
    s[W * words + j] = tail;
    s[W * ((rate - 1) / 8) + j] ^= std::uint64_t(0x80) << (8 * ((rate - 1) % 8));
  }
}

// Block `block` of the output of the first `lanes` streams; X::extract instead where the
// kernel set has one.
template <class X>
inline void multi_extract(const std::uint64_t* s, std::size_t rate, std::uint8_t* const* out,
                          std::size_t block, int lanes = X::kWays) {
  if constexpr (requires { X::extract(s, rate, out, block, lanes); }) {
    X::extract(s, rate, out, block, lanes);
  } else {
    for (int j = 0; j < lanes; ++j)
      for (std::size_t i = 0; i < rate / 8; ++i)
        store64le(out[j] + block * rate + 8 * i, s[X::kWays * i + j]);
  }
}

// Per-stream seeds and output buffers of a W-way sampler, wiped when it ends if kSecret
// (s and y are; A is public).
template <int W, std::size_t SeedBytes, std::size_t BufBytes, bool kSecret>
struct LaneBuffers {
  alignas(64) std::uint64_t state[25 * W];
  std::uint8_t seeds[W][SeedBytes];
  std::uint8_t buf[W][BufBytes];
  const std::uint8_t* in[W];
  std::uint8_t* out[W];

  LaneBuffers() {
    for (int j = 0; j < W; ++j) {
      in[j] = seeds[j];
      out[j] = buf[j];
    }
  }
  ~LaneBuffers() {
    if (!kSecret) return;
    sodium_memzero(state, sizeof state);
    sodium_memzero(seeds, sizeof seeds);
    sodium_memzero(buf, sizeof buf);
  }
  LaneBuffers(const LaneBuffers&) = delete;
  LaneBuffers& operator=(const LaneBuffers&) = delete;
};

// Rejection sampling of `lanes` polynomials whose first `first_len` bytes are in their
// buffers: sample(poly, ctr, bytes, len) takes what it can, and while any polynomial is
// short, next() squeezes one more block of `rate` bytes into the start of every buffer.
template <int W, class Sample, class Next>
inline void sample_lanes(Poly* const* dst, int lanes, std::uint8_t* const* buf,
                         std::size_t first_len, std::size_t rate, Sample sample, Next next) {
  unsigned ctr[W];
  bool short_of = false;
  for (int j = 0; j < lanes; ++j) {
    ctr[j] = sample(dst[j]->c, 0u, buf[j], first_len);
    short_of |= ctr[j] < unsigned(N);
  }
  while (short_of) {
    next();
    short_of = false;
    for (int j = 0; j < lanes; ++j) {
      ctr[j] = sample(dst[j]->c, ctr[j], buf[j], rate);
      short_of |= ctr[j] < unsigned(N);
    }
  }
}

// ExpandA of rho = the first 32 bytes of `seed`, W streams a pass. With kTr, seed is the
// whole public key and the last lane hashes it into tr = H(pk, 64) while the others
// sample, one block of the key per permutation: its 20 blocks would otherwise each wait out
// a permutation on their own.
template <class X, bool kTr>
inline void expand_a_lanes(PolyMatrix& a, const std::uint8_t* seed, std::uint8_t* tr) {
  constexpr int W = X::kWays;
  constexpr int S = kTr ? W - 1 : W;  // streams of A per pass
  static_assert(K * L % S == 0);
  constexpr std::size_t kTrBlocks = kPkBytes / kRate256 + 1;  // the last one padded
  LaneBuffers<W, 34, kUniformBlocks * kRate128, false> lanes;
  std::uint64_t* state = lanes.state;
  std::size_t absorbed = 0;  // blocks of pk absorbed and permuted
  if constexpr (kTr)
    for (std::size_t i = 0; i < 25; ++i) state[W * i + S] = 0;
  auto run = [&] {
    if constexpr (kTr) {
      if (absorbed < kTrBlocks) {
        const std::uint8_t* p = seed + absorbed * kRate256;
        const std::size_t left = kPkBytes - absorbed * kRate256;
        const std::size_t n = left < kRate256 ? left : kRate256;
        for (std::size_t w = 0; w < n / 8; ++w) state[W * w + S] ^= load64le(p + 8 * w);
        if (n < kRate256) {
          std::uint64_t tail = std::uint64_t(0x1F) << (8 * (n % 8));
          for (std::size_t i = n / 8 * 8; i < n; ++i) tail |= std::uint64_t(p[i]) << (8 * (i % 8));
          state[W * (n / 8) + S] ^= tail;
          state[W * ((kRate256 - 1) / 8) + S] ^= std::uint64_t(0x80) << (8 * ((kRate256 - 1) % 8));
        }
      }
    }
    X::run(state);
    if constexpr (kTr)
      if (absorbed < kTrBlocks && ++absorbed == kTrBlocks)
        for (int i = 0; i < 8; ++i) store64le(tr + 8 * i, state[W * i + S]);
  };
  for (int first = 0; first < K * L; first += S) {
    Poly* dst[S];
    for (int j = 0; j < S; ++j) {
      const int e = first + j;
      dst[j] = &a[e / L][e % L];
      std::memcpy(lanes.seeds[j], seed, 32);
      lanes.seeds[j][32] = static_cast<std::uint8_t>(e % L);
      lanes.seeds[j][33] = static_cast<std::uint8_t>(e / L);
    }
    multi_absorb_once<W>(state, kRate128, lanes.in, 34, S);
    for (std::size_t b = 0; b < kUniformBlocks; ++b) {
      run();
      multi_extract<X>(state, kRate128, lanes.out, b, S);
    }
    sample_lanes<W>(dst, S, lanes.out, sizeof lanes.buf[0], kRate128, &X::rej_uniform, [&] {
      run();
      multi_extract<X>(state, kRate128, lanes.out, 0, S);
    });
  }
  if constexpr (kTr)
    while (absorbed < kTrBlocks) run();
}

template <class X>
inline void expand_a_multi(PolyMatrix& a, const std::uint8_t* rho) {
  expand_a_lanes<X, false>(a, rho, nullptr);
}

template <class X>
inline void expand_a_and_tr_multi(PolyMatrix& a, const std::uint8_t* pk, std::uint8_t* tr) {
  expand_a_lanes<X, true>(a, pk, tr);
}

// The same one stream at a time.
template <class Ops>
inline void expand_a_then_tr(PolyMatrix& a, const std::uint8_t* pk, std::uint8_t* tr) {
  Ops::expand_a(a, pk);
  shake256(ByteView(pk, kPkBytes), std::span(tr, 64));
}

template <class X>
inline void expand_s_multi(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
  constexpr int W = X::kWays;
  LaneBuffers<W, 66, kEtaBlocks * kRate256, true> lanes;
  Poly spare;
  for (int first = 0; first < L + K; first += W) {
    Poly* dst[W];
    for (int j = 0; j < W; ++j) {
      const int r = first + j;
      dst[j] = r < L ? &s1[r] : r < L + K ? &s2[r - L] : &spare;
      std::memcpy(lanes.seeds[j], rhop, 64);
      lanes.seeds[j][64] = static_cast<std::uint8_t>(r);
      lanes.seeds[j][65] = 0;
    }
    multi_absorb_once<W>(lanes.state, kRate256, lanes.in, 66);
    for (std::size_t b = 0; b < kEtaBlocks; ++b) {
      X::run(lanes.state);
      multi_extract<X>(lanes.state, kRate256, lanes.out, b);
    }
    sample_lanes<W>(dst, W, lanes.out, sizeof lanes.buf[0], kRate256, &rej_eta, [&] {
      X::run(lanes.state);
      multi_extract<X>(lanes.state, kRate256, lanes.out, 0);
    });
  }
  sodium_memzero(&spare, sizeof spare);
}

template <class X>
inline void expand_mask_multi(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
  constexpr int W = X::kWays;
  LaneBuffers<W, 66, kMaskBlocks * kRate256, true> lanes;
  for (int first = 0; first < L; first += W) {
    for (int j = 0; j < W; ++j) {
      const std::uint32_t n = kappa + std::uint32_t(first + j);
      std::memcpy(lanes.seeds[j], rhopp, 64);
      lanes.seeds[j][64] = static_cast<std::uint8_t>(n);
      lanes.seeds[j][65] = static_cast<std::uint8_t>(n >> 8);
    }
    multi_absorb_once<W>(lanes.state, kRate256, lanes.in, 66);
    for (std::size_t b = 0; b < kMaskBlocks; ++b) {
      X::run(lanes.state);
      multi_extract<X>(lanes.state, kRate256, lanes.out, b);
    }
    for (int j = 0; j < W && first + j < L; ++j) unpack_z(y[first + j], lanes.buf[j]);
  }
}

// ---- The internal algorithms ----

// The decoders of a kernel set where it has its own, the generic ones elsewhere.
template <class Ops>
inline void ops_unpack_t1(Poly& a, const std::uint8_t* in) {
  if constexpr (requires { Ops::unpack_t1(a, in); })
    Ops::unpack_t1(a, in);
  else
    unpack_t1(a, in);
}

template <class Ops>
inline void ops_unpack_z(Poly& a, const std::uint8_t* in) {
  if constexpr (requires { Ops::unpack_z(a, in); })
    Ops::unpack_z(a, in);
  else
    unpack_z(a, in);
}

// Ops supplies: ntt (input below 2^30 in size), invntt (input below 2^31 - 2^22 in size,
// output in (-q, q), scaled as described at the top), pointwise (a*b*2^-32 in (-q, q)),
// dot (dot_scalar's contract), expand_a, expand_a_and_tr (A of pk and tr = H(pk, 64)),
// expand_s and expand_mask, each with the results (mod q) of the scalar versions above.
template <class Ops>
struct Scheme {
  // Row i of A times a vector in the NTT domain, back in the normal domain, in (-q, q).
  static void matrix_row(Poly& out, const Poly (&row)[L], const PolyVecL& vhat) {
    Ops::dot(out, row, vhat);
    Ops::invntt(out);
  }

  struct KeygenWork {
    PolyMatrix a;
    PolyVecL s1, s1hat;
    PolyVecK s2, t, t0;
    std::uint8_t seeds[128];  // rho, rho', K
  };

  static void keygen(const std::uint8_t* xi, std::uint8_t* pk, std::uint8_t* sk) {
    KeygenWork w;
    {
      const std::uint8_t kl[2] = {K, L};
      Shake256 h;
      h.absorb(ByteView(xi, 32)).absorb(kl);
      h.squeeze(w.seeds);
    }
    const std::uint8_t* rho = w.seeds;
    const std::uint8_t* rhop = w.seeds + 32;
    const std::uint8_t* key = w.seeds + 96;

    Ops::expand_a(w.a, rho);
    Ops::expand_s(w.s1, w.s2, rhop);
    for (int j = 0; j < L; ++j) {
      poly_copy(w.s1hat[j], w.s1[j]);
      Ops::ntt(w.s1hat[j]);
    }
    for (int i = 0; i < K; ++i) {
      matrix_row(w.t[i], w.a[i], w.s1hat);
      for (int n = 0; n < N; ++n) {
        // Power2Round (Alg. 35).
        const std::int32_t v = freeze(w.t[i].c[n] + w.s2[i].c[n]);
        const std::int32_t r1 = (v + (1 << (D - 1)) - 1) >> D;
        w.t0[i].c[n] = v - (r1 << D);
        w.t[i].c[n] = r1;
      }
    }

    std::memcpy(pk, rho, 32);
    for (int i = 0; i < K; ++i) pack_t1(pk + 32 + i * kT1Bytes, w.t[i]);

    std::uint8_t* p = sk;
    std::memcpy(p, rho, 32);
    std::memcpy(p + 32, key, 32);
    shake256(ByteView(pk, kPkBytes), std::span(p + 64, 64));  // tr
    p += 128;
    for (int j = 0; j < L; ++j, p += kEtaBytes) pack_eta(p, w.s1[j]);
    for (int i = 0; i < K; ++i, p += kEtaBytes) pack_eta(p, w.s2[i]);
    for (int i = 0; i < K; ++i, p += kT0Bytes) pack_t0(p, w.t0[i]);

    sodium_memzero(&w, sizeof w);
  }

  static bool sk_well_formed(const std::uint8_t* sk) {
    Poly s;
    std::int32_t bad = 0;
    for (int r = 0; r < L + K; ++r) {
      unpack_eta(s, sk + 128 + r * kEtaBytes);
      for (int n = 0; n < N; ++n) bad |= (ETA - abs32(s.c[n])) >> 31;
    }
    sodium_memzero(&s, sizeof s);
    return bad == 0;
  }

  struct SignWork {
    PolyMatrix a;
    PolyVecL s1hat, y, z;
    PolyVecK s2hat, t0hat, w;
    Poly c, tmp;
    std::uint8_t h[K][N];
    std::uint8_t mu[64], rhopp[64], ctilde[kCtildeBytes];
    std::uint8_t w1[K * kW1Bytes];
  };

  static void sign(const std::uint8_t* sk, const std::uint8_t* prefix, std::size_t prefix_len,
                   const std::uint8_t* message, std::size_t message_len, const std::uint8_t* rnd,
                   std::uint8_t* sig) {
    SignWork w;
    const std::uint8_t* rho = sk;
    const std::uint8_t* key = sk + 32;
    const std::uint8_t* tr = sk + 64;
    {
      const std::uint8_t* p = sk + 128;
      for (int j = 0; j < L; ++j, p += kEtaBytes) unpack_eta(w.s1hat[j], p);
      for (int i = 0; i < K; ++i, p += kEtaBytes) unpack_eta(w.s2hat[i], p);
      for (int i = 0; i < K; ++i, p += kT0Bytes) unpack_t0(w.t0hat[i], p);
    }
    for (int j = 0; j < L; ++j) Ops::ntt(w.s1hat[j]);
    for (int i = 0; i < K; ++i) Ops::ntt(w.s2hat[i]);
    for (int i = 0; i < K; ++i) Ops::ntt(w.t0hat[i]);
    Ops::expand_a(w.a, rho);
    {
      Shake256 h;
      h.absorb(ByteView(tr, 64)).absorb(ByteView(prefix, prefix_len)).absorb(ByteView(message, message_len));
      h.squeeze(w.mu);
    }
    {
      Shake256 h;
      h.absorb(ByteView(key, 32)).absorb(ByteView(rnd, 32)).absorb(w.mu);
      h.squeeze(w.rhopp);
    }

    for (std::uint32_t kappa = 0;; kappa += L) {
      Ops::expand_mask(w.y, w.rhopp, kappa);
      for (int j = 0; j < L; ++j) {
        poly_copy(w.z[j], w.y[j]);
        Ops::ntt(w.z[j]);
      }
      for (int i = 0; i < K; ++i) {
        matrix_row(w.w[i], w.a[i], w.z);
        for (int n = 0; n < N; ++n) {
          w.w[i].c[n] = caddq(w.w[i].c[n]);
          w.tmp.c[n] = high_bits(w.w[i].c[n]);
        }
        pack_w1(w.w1 + i * kW1Bytes, w.tmp);
      }
      {
        Shake256 h;
        h.absorb(w.mu).absorb(w.w1);
        h.squeeze(w.ctilde);
      }
      sample_in_ball(w.c, w.ctilde);
      Ops::ntt(w.c);

      bool reject = false;
      for (int j = 0; j < L; ++j) {
        Ops::pointwise(w.tmp, w.c, w.s1hat[j]);
        Ops::invntt(w.tmp);
        for (int n = 0; n < N; ++n) w.z[j].c[n] = reduce32(w.y[j].c[n] + w.tmp.c[n]);
        reject |= poly_exceeds(w.z[j], GAMMA1 - BETA);
      }
      if (reject) continue;

      for (int i = 0; i < K; ++i) {
        Ops::pointwise(w.tmp, w.c, w.s2hat[i]);
        Ops::invntt(w.tmp);
        std::int32_t flag = 0;
        for (int n = 0; n < N; ++n) {
          const std::int32_t r = freeze(w.w[i].c[n] - w.tmp.c[n]);
          w.w[i].c[n] = r;
          flag |= GAMMA2 - BETA - 1 - abs32(low_bits(r));
        }
        reject |= flag < 0;
      }
      if (reject) continue;

      std::int32_t hints = 0;
      for (int i = 0; i < K; ++i) {
        Ops::pointwise(w.tmp, w.c, w.t0hat[i]);
        Ops::invntt(w.tmp);
        std::int32_t flag = 0;
        for (int n = 0; n < N; ++n) {
          const std::int32_t ct0 = reduce32(w.tmp.c[n]);
          flag |= GAMMA2 - 1 - abs32(ct0);
          // MakeHint(-ct0, w - cs2 + ct0) (Alg. 39).
          const std::int32_t r = w.w[i].c[n];
          const std::int32_t moved = high_bits(freeze(r + ct0)) ^ high_bits(r);
          const std::int32_t hint = ((-moved) >> 31) & 1;
          w.h[i][n] = static_cast<std::uint8_t>(hint);
          hints += hint;
        }
        reject |= flag < 0;
      }
      if (reject || hints > OMEGA) continue;
      break;
    }

    std::memcpy(sig, w.ctilde, kCtildeBytes);
    for (int j = 0; j < L; ++j) pack_z(sig + kCtildeBytes + j * kZBytes, w.z[j]);
    pack_hints(sig + kCtildeBytes + L * kZBytes, w.h);
    sodium_memzero(&w, sizeof w);
  }

  struct VerifyWork {
    PolyMatrix a;
    PolyVecL z;
    Poly t1, c, w, tmp;
    std::uint8_t h[K][N];
    std::uint8_t tr[64], mu[64], ctilde[kCtildeBytes];
    std::uint8_t w1[K * kW1Bytes];
  };

  static bool verify(const std::uint8_t* pk, const std::uint8_t* prefix, std::size_t prefix_len,
                     const std::uint8_t* message, std::size_t message_len,
                     const std::uint8_t* sig) {
    VerifyWork w;
    if (!unpack_hints(w.h, sig + kCtildeBytes + L * kZBytes)) return false;
    bool too_big = false;
    for (int j = 0; j < L; ++j) {
      ops_unpack_z<Ops>(w.z[j], sig + kCtildeBytes + j * kZBytes);
      too_big |= poly_exceeds(w.z[j], GAMMA1 - BETA);
    }
    if (too_big) return false;

    Ops::expand_a_and_tr(w.a, pk, w.tr);
    {
      Shake256 h;
      h.absorb(w.tr).absorb(ByteView(prefix, prefix_len)).absorb(ByteView(message, message_len));
      h.squeeze(w.mu);
    }
    sample_in_ball(w.c, sig);
    Ops::ntt(w.c);
    for (int j = 0; j < L; ++j) Ops::ntt(w.z[j]);

    for (int i = 0; i < K; ++i) {
      ops_unpack_t1<Ops>(w.t1, pk + 32 + i * kT1Bytes);
      for (int n = 0; n < N; ++n) w.t1.c[n] <<= D;
      Ops::ntt(w.t1);
      Ops::pointwise(w.tmp, w.c, w.t1);
      Ops::dot(w.w, w.a[i], w.z);
      for (int n = 0; n < N; ++n) w.w.c[n] -= w.tmp.c[n];
      Ops::invntt(w.w);
      for (int n = 0; n < N; ++n) w.w.c[n] = use_hint(caddq(w.w.c[n]), w.h[i][n]);
      pack_w1(w.w1 + i * kW1Bytes, w.w);
    }
    Shake256 h;
    h.absorb(w.mu).absorb(w.w1);
    h.squeeze(w.ctilde);
    return std::memcmp(w.ctilde, sig, kCtildeBytes) == 0;
  }
};

// The backend table of a kernel set.
template <class Ops>
constexpr Backend make_backend() {
  using S = Scheme<Ops>;
  return Backend{
      &S::keygen,
      &S::sign,
      &S::verify,
      &S::sk_well_formed,
      Kernels{
          &Ops::ntt,
          &Ops::invntt,
          &Ops::pointwise,
          &Ops::dot,
          &Ops::rej_uniform,
          &ops_unpack_t1<Ops>,
          &ops_unpack_z<Ops>,
          [](Poly* a, const std::uint8_t* rho) {
            Ops::expand_a(*reinterpret_cast<PolyMatrix*>(a), rho);
          },
          [](Poly* a, const std::uint8_t* pk, std::uint8_t* tr) {
            Ops::expand_a_and_tr(*reinterpret_cast<PolyMatrix*>(a), pk, tr);
          },
          [](Poly* s1, Poly* s2, const std::uint8_t* rhop) {
            Ops::expand_s(*reinterpret_cast<PolyVecL*>(s1), *reinterpret_cast<PolyVecK*>(s2), rhop);
          },
          [](Poly* y, const std::uint8_t* rhopp, std::uint32_t kappa) {
            Ops::expand_mask(*reinterpret_cast<PolyVecL*>(y), rhopp, kappa);
          },
      },
  };
}

}  // namespace
}  // namespace klov::mldsa87::detail
