// Inside of the vector kernel sets: the AVX2 NTT and inverse NTT on eight coefficients per
// register, Montgomery products and eight-candidate rejection sampling, for
// mldsa87_avx2.cpp and mldsa87_avx512.cpp to build. Internal linkage only: each file gets
// its own copy, compiled with its own instruction set. The transforms keep the standard
// coefficient order, so their results are the scalar kernels' bit for bit.
#pragma once

#include <immintrin.h>

#include <bit>

#include "crypto/mldsa87_impl.h"

namespace klov::mldsa87::detail {

namespace {

// ---- Zeta tables in the lane layouts the transforms use ----

// A zeta per lane, with its product by q^-1 mod 2^32, and both again with the odd lanes
// moved down to even positions (_mm256_mul_epi32 reads even lanes only).
struct alignas(32) LaneZetas {
  std::int32_t z[8], zq[8], zo[8], zqo[8];
};

constexpr std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * QINV);
}

constexpr LaneZetas lane_zetas(const std::int32_t (&z)[8]) {
  LaneZetas t{};
  for (int l = 0; l < 8; ++l) {
    t.z[l] = z[l];
    t.zq[l] = times_qinv(z[l]);
    t.zo[l] = z[l | 1];
    t.zqo[l] = times_qinv(z[l | 1]);
  }
  return t;
}

// Zeta of block `block` (2*len coefficients each) at level `len`, as the scalar loops
// take them: forward kZetas[N / (2 len) + block], inverse -kZetas[N / len - 1 - block].
constexpr std::int32_t forward_zeta(int len, int block) { return kZetas.z[N / (2 * len) + block]; }
constexpr std::int32_t inverse_zeta(int len, int block) { return -kZetas.z[N / len - 1 - block]; }

// The last three levels work on register pairs (2p, 2p+1), rearranged so that partners
// sit in the same lane of two registers:
//   len 4: X = a0..a3 b0..b3        Y = a4..a7 b4..b7
//   len 2: P = a0 a1 a4 a5 b0 b1 b4 b5  Q = a2 a3 a6 a7 b2 b3 b6 b7
//   len 1: P' = a0 a2 a4 a6 b0 b2 b4 b6  Q' = a1 a3 a5 a7 b1 b3 b5 b7
struct PairTables {
  LaneZetas len4[16], len2[16], len1[16];
};

constexpr PairTables make_pair_tables(bool inverse) {
  PairTables t{};
  auto zeta = [&](int len, int block) {
    return inverse ? inverse_zeta(len, block) : forward_zeta(len, block);
  };
  for (int p = 0; p < 16; ++p) {
    std::int32_t z4[8], z2[8], z1[8];
    for (int l = 0; l < 8; ++l) {
      z4[l] = zeta(4, 2 * p + l / 4);
      z2[l] = zeta(2, 4 * p + l / 2);
      z1[l] = zeta(1, 8 * p + l);
    }
    t.len4[p] = lane_zetas(z4);
    t.len2[p] = lane_zetas(z2);
    t.len1[p] = lane_zetas(z1);
  }
  return t;
}

alignas(32) constexpr PairTables kForwardPairs = make_pair_tables(false);
alignas(32) constexpr PairTables kInversePairs = make_pair_tables(true);

// ---- Montgomery arithmetic on eight lanes ----

inline __m256i load(const std::int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The high halves of the 64-bit lanes of even (shifted down) and odd products, joined.
inline __m256i join_high(__m256i even, __m256i odd) {
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// (prod - m q) / 2^32 for the 64-bit products in even and odd, m = prod q^-1 mod 2^32.
inline __m256i reduce_products(__m256i pe, __m256i po) {
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
  const __m256i me = _mm256_mul_epi32(_mm256_mul_epi32(pe, qinv), q);
  const __m256i mo = _mm256_mul_epi32(_mm256_mul_epi32(po, qinv), q);
  return join_high(_mm256_sub_epi64(pe, me), _mm256_sub_epi64(po, mo));
}

// a * z * 2^-32 with z's q^-1 product given: one multiply fewer per half.
inline __m256i mul_zeta(__m256i a, __m256i z, __m256i zq, __m256i zo, __m256i zqo) {
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i ao = _mm256_srli_epi64(a, 32);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(ao, zo);
  const __m256i me = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i mo = _mm256_mul_epi32(_mm256_mul_epi32(ao, zqo), q);
  return join_high(_mm256_sub_epi64(pe, me), _mm256_sub_epi64(po, mo));
}

inline __m256i mul(__m256i a, __m256i b) {
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return reduce_products(pe, po);
}

inline __m256i reduce32(__m256i a) {
  // t = (a + 2^22) >> 23; a - t q with t q = (t << 23) - (t << 13) + t.
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  const __m256i tq =
      _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
  return _mm256_sub_epi32(a, tq);
}

// Cooley-Tukey (forward) and Gentleman-Sande (inverse) butterflies.
inline void ct(__m256i& a, __m256i& b, __m256i z, __m256i zq, __m256i zo, __m256i zqo) {
  const __m256i t = mul_zeta(b, z, zq, zo, zqo);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

inline void gs(__m256i& a, __m256i& b, __m256i z, __m256i zq, __m256i zo, __m256i zqo) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mul_zeta(_mm256_sub_epi32(t, b), z, zq, zo, zqo);
}

inline void ct(__m256i& a, __m256i& b, const LaneZetas& t) {
  ct(a, b, load(t.z), load(t.zq), load(t.zo), load(t.zqo));
}

inline void gs(__m256i& a, __m256i& b, const LaneZetas& t) {
  gs(a, b, load(t.z), load(t.zq), load(t.zo), load(t.zqo));
}

// Swaps the odd lanes of x with the even lanes of y within each 64-bit pair.
inline void transpose_pairs(__m256i& x, __m256i& y) {
  const __m256i nx = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  const __m256i ny = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = nx;
  y = ny;
}

// Levels len 128, 64 and 32 (register distance 16, 8, 4) touch registers i, i+4, ..., i+28
// only, and the five levels after them registers 4g..4g+3 only: two passes over the
// polynomial, each group held in registers, instead of one pass per level. Every butterfly
// sees the same inputs as in the level-by-level order, so the results are the same.
inline void ct_zeta(__m256i& a, __m256i& b, std::int32_t zeta) {
  const __m256i z = _mm256_set1_epi32(zeta);
  const __m256i zq = _mm256_set1_epi32(times_qinv(zeta));
  ct(a, b, z, zq, z, zq);
}

inline void gs_zeta(__m256i& a, __m256i& b, std::int32_t zeta) {
  const __m256i z = _mm256_set1_epi32(zeta);
  const __m256i zq = _mm256_set1_epi32(times_qinv(zeta));
  gs(a, b, z, zq, z, zq);
}

// The last three forward levels on the register pair (2p, 2p+1).
inline void ntt_pair(__m256i& a, __m256i& b, int p) {
  __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
  __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
  ct(x, y, kForwardPairs.len4[p]);
  __m256i s = _mm256_unpacklo_epi64(x, y);
  __m256i t = _mm256_unpackhi_epi64(x, y);
  ct(s, t, kForwardPairs.len2[p]);
  transpose_pairs(s, t);
  ct(s, t, kForwardPairs.len1[p]);
  transpose_pairs(s, t);
  x = _mm256_unpacklo_epi64(s, t);
  y = _mm256_unpackhi_epi64(s, t);
  a = _mm256_permute2x128_si256(x, y, 0x20);
  b = _mm256_permute2x128_si256(x, y, 0x31);
}

// The first three inverse levels on the register pair (2p, 2p+1), inputs reduced first.
inline void invntt_pair(__m256i& a0, __m256i& b0, int p) {
  const __m256i a = reduce32(a0), b = reduce32(b0);
  __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
  __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
  __m256i s = _mm256_unpacklo_epi64(x, y);
  __m256i t = _mm256_unpackhi_epi64(x, y);
  transpose_pairs(s, t);
  gs(s, t, kInversePairs.len1[p]);
  transpose_pairs(s, t);
  gs(s, t, kInversePairs.len2[p]);
  x = _mm256_unpacklo_epi64(s, t);
  y = _mm256_unpackhi_epi64(s, t);
  gs(x, y, kInversePairs.len4[p]);
  a0 = _mm256_permute2x128_si256(x, y, 0x20);
  b0 = _mm256_permute2x128_si256(x, y, 0x31);
}

inline void ntt(Poly& poly) {
  __m256i* v = reinterpret_cast<__m256i*>(poly.c);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    __m256i r[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) r[m] = _mm256_load_si256(v + i + 4 * m);
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) ct_zeta(r[m], r[m + 4], kZetas.z[1]);          // len 128
#pragma GCC unroll 4
    for (int m : {0, 1, 4, 5}) ct_zeta(r[m], r[m + 2], kZetas.z[2 + m / 4]);  // len 64
#pragma GCC unroll 4
    for (int m = 0; m < 8; m += 2) ct_zeta(r[m], r[m + 1], kZetas.z[4 + m / 2]);  // len 32
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) _mm256_store_si256(v + i + 4 * m, r[m]);
  }
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    __m256i r[4];
    for (int k = 0; k < 4; ++k) r[k] = _mm256_load_si256(v + 4 * g + k);
    ct_zeta(r[0], r[2], kZetas.z[8 + g]);  // len 16
    ct_zeta(r[1], r[3], kZetas.z[8 + g]);
    ct_zeta(r[0], r[1], kZetas.z[16 + 2 * g]);  // len 8
    ct_zeta(r[2], r[3], kZetas.z[17 + 2 * g]);
    ntt_pair(r[0], r[1], 2 * g);
    ntt_pair(r[2], r[3], 2 * g + 1);
    for (int k = 0; k < 4; ++k) _mm256_store_si256(v + 4 * g + k, r[k]);
  }
}

inline void invntt(Poly& poly) {
  __m256i* v = reinterpret_cast<__m256i*>(poly.c);
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    __m256i r[4];
    for (int k = 0; k < 4; ++k) r[k] = _mm256_load_si256(v + 4 * g + k);
    invntt_pair(r[0], r[1], 2 * g);
    invntt_pair(r[2], r[3], 2 * g + 1);
    gs_zeta(r[0], r[1], inverse_zeta(8, 2 * g));
    gs_zeta(r[2], r[3], inverse_zeta(8, 2 * g + 1));
    gs_zeta(r[0], r[2], inverse_zeta(16, g));
    gs_zeta(r[1], r[3], inverse_zeta(16, g));
    for (int k = 0; k < 4; ++k) _mm256_store_si256(v + 4 * g + k, r[k]);
  }
  const __m256i f = _mm256_set1_epi32(kInvNttScale);
  const __m256i fq = _mm256_set1_epi32(times_qinv(kInvNttScale));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    __m256i r[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) r[m] = _mm256_load_si256(v + i + 4 * m);
#pragma GCC unroll 4
    for (int m = 0; m < 8; m += 2) gs_zeta(r[m], r[m + 1], inverse_zeta(32, m / 2));
#pragma GCC unroll 4
    for (int m : {0, 1, 4, 5}) gs_zeta(r[m], r[m + 2], inverse_zeta(64, m / 4));
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) gs_zeta(r[m], r[m + 4], inverse_zeta(128, 0));
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) _mm256_store_si256(v + i + 4 * m, mul_zeta(r[m], f, fq, f, fq));
  }
}

inline void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; i += 8)
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.c + i), mul(load(a.c + i), load(b.c + i)));
}

// sum_j a_j b_j 2^-32 with the 64-bit products added first and reduced once.
inline void dot(Poly& r, const Poly* a, const Poly* b) {
  for (int i = 0; i < N; i += 8) {
    __m256i se = _mm256_setzero_si256(), so = _mm256_setzero_si256();
    for (int j = 0; j < L; ++j) {
      const __m256i x = load(a[j].c + i), y = load(b[j].c + i);
      se = _mm256_add_epi64(se, _mm256_mul_epi32(x, y));
      so = _mm256_add_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.c + i), reduce_products(se, so));
  }
}

// ---- Uniform sampling: eight candidates per step ----

// For each 8-bit acceptance mask, the accepted lanes' indexes packed to the front.
struct CompressTable {
  std::uint8_t idx[256][8];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int l = 0; l < 8; ++l)
      if (m & (1 << l)) t.idx[m][n++] = static_cast<std::uint8_t>(l);
  }
  return t;
}

alignas(32) constexpr CompressTable kCompress = make_compress_table();

// rej_uniform's contract. Each step reads 32 bytes of which it uses 24 and may write 8
// coefficients, so it runs while both fit; the scalar loop does the rest.
inline unsigned rej_uniform_avx2(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                                 std::size_t len) {
  // Bytes 3c..3c+2 of candidate c into lane c, after lanes 4..7 were moved up by 8 bytes.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(Q);
  std::size_t pos = 0;
  while (ctr + 8 <= unsigned(N) && pos + 32 <= len) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // 64-bit words 0 1 1 2
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), mask23);
    const unsigned accept =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i order = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.idx[accept])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr), _mm256_permutevar8x32_epi32(v, order));
    ctr += static_cast<unsigned>(std::popcount(accept));
    pos += 24;
  }
  return detail::rej_uniform(a, ctr, buf + pos, len - pos);
}

// A kernel set of the transforms and products above and the samplers of the multi-stream
// Keccak X (see expand_a_multi). tr rides in A's expansion where the lanes left over for
// it divide A evenly.
template <class X>
struct VectorOps {
  static void ntt(Poly& a) { detail::ntt(a); }
  static void invntt(Poly& a) { detail::invntt(a); }
  static void pointwise(Poly& r, const Poly& a, const Poly& b) { detail::pointwise(r, a, b); }
  static void dot(Poly& r, const Poly* a, const Poly* b) { detail::dot(r, a, b); }
  static unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                              std::size_t len) {
    return X::rej_uniform(a, ctr, buf, len);
  }
  static void expand_a(PolyMatrix& a, const std::uint8_t* rho) { expand_a_multi<X>(a, rho); }
  static void expand_a_and_tr(PolyMatrix& a, const std::uint8_t* pk, std::uint8_t* tr) {
    if constexpr (K * L % (X::kWays - 1) == 0)
      expand_a_and_tr_multi<X>(a, pk, tr);
    else
      expand_a_then_tr<VectorOps>(a, pk, tr);
  }
  static void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
    expand_s_multi<X>(s1, s2, rhop);
  }
  static void expand_mask(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
    expand_mask_multi<X>(y, rhopp, kappa);
  }
};

}  // namespace
}  // namespace klov::mldsa87::detail
