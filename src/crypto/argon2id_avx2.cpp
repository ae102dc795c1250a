// Argon2id on AVX2: the compression function, and the H' chains of the first blocks.
// A 256-bit register holds four words. The round of the compression function runs on
// four rows, then on two column pairs, at once, so that the long multiply-add chains of
// independent rows overlap and the vector ports, not latencies, bound it (four rows and
// two pairs measured best). State stays in registers through each round, and blocks
// are XORed into place, never copied.
#include <immintrin.h>
#include <sodium.h>

#include <cstring>
#include <utility>

#include "crypto/argon2id_fill.h"
#include "crypto/blake2b.h"

namespace klov::argon2 {
namespace {

using V = __m256i;

[[gnu::always_inline]] inline V load(const std::uint64_t* p) {
  return _mm256_load_si256(reinterpret_cast<const V*>(p));
}
[[gnu::always_inline]] inline void store(std::uint64_t* p, V v) {
  _mm256_store_si256(reinterpret_cast<V*>(p), v);
}

// x + y + 2 * lo32(x) * lo32(y) in each word.
[[gnu::always_inline]] inline V fma_lo(V x, V y) {
  const V m = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(m, m));
}
[[gnu::always_inline]] inline V rotr32(V x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
[[gnu::always_inline]] inline V rotr24(V x) {
  const V k = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7,
                               0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, k);
}
[[gnu::always_inline]] inline V rotr16(V x) {
  const V k = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6,
                               7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, k);
}
[[gnu::always_inline]] inline V rotr63(V x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// The mixing step GB on N independent sets of four registers, step by step across the
// sets so that their latencies overlap.
template <int N>
[[gnu::always_inline]] inline void gb(V* a, V* b, V* c, V* d) {
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) a[n] = fma_lo(a[n], b[n]);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) d[n] = rotr32(_mm256_xor_si256(d[n], a[n]));
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) c[n] = fma_lo(c[n], d[n]);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) b[n] = rotr24(_mm256_xor_si256(b[n], c[n]));
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) a[n] = fma_lo(a[n], b[n]);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) d[n] = rotr16(_mm256_xor_si256(d[n], a[n]));
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) c[n] = fma_lo(c[n], d[n]);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) b[n] = rotr63(_mm256_xor_si256(b[n], c[n]));
}

// P on N rows: a row's sixteen words are a = w0..3, b = w4..7, c = w8..11, d = w12..15;
// the diagonal step rotates b, c and d across the register.
template <int N>
[[gnu::always_inline]] inline void round_rows(V* a, V* b, V* c, V* d) {
  gb<N>(a, b, c, d);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    b[n] = _mm256_permute4x64_epi64(b[n], _MM_SHUFFLE(0, 3, 2, 1));
    c[n] = _mm256_permute4x64_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
    d[n] = _mm256_permute4x64_epi64(d[n], _MM_SHUFFLE(2, 1, 0, 3));
  }
  gb<N>(a, b, c, d);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    b[n] = _mm256_permute4x64_epi64(b[n], _MM_SHUFFLE(2, 1, 0, 3));
    c[n] = _mm256_permute4x64_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
    d[n] = _mm256_permute4x64_epi64(d[n], _MM_SHUFFLE(0, 3, 2, 1));
  }
}

[[gnu::always_inline]] inline V swap_halves(V x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2));
}
// Low word of each 128-bit lane from y, high word from x.
[[gnu::always_inline]] inline V lo_hi(V x, V y) { return _mm256_blend_epi32(x, y, 0x33); }

// P on column pairs. For columns 2i and 2i+1, register Rj holds words 4i..4i+3 of row j:
// in each 128-bit lane, one column's words 2j and 2j+1. Set A (a = R0, b = R2, c = R4,
// d = R6) and set B (R1, R3, R5, R7) sit at even and odd indices; the diagonal step
// regroups words between the two sets with blends and in-lane swaps only.
template <int N>
[[gnu::always_inline]] inline void round_columns(V* a, V* b, V* c, V* d) {
  gb<N>(a, b, c, d);
#pragma GCC unroll 8
  for (int n = 0; n < N; n += 2) {
    const V b0 = b[n], b1 = b[n + 1], c0 = c[n], d0 = d[n], d1 = d[n + 1];
    b[n] = swap_halves(lo_hi(b0, b1));
    b[n + 1] = swap_halves(lo_hi(b1, b0));
    c[n] = c[n + 1];
    c[n + 1] = c0;
    d[n] = swap_halves(lo_hi(d1, d0));
    d[n + 1] = swap_halves(lo_hi(d0, d1));
  }
  gb<N>(a, b, c, d);
#pragma GCC unroll 8
  for (int n = 0; n < N; n += 2) {
    const V b0 = b[n], b1 = b[n + 1], c0 = c[n], d0 = d[n], d1 = d[n + 1];
    b[n] = swap_halves(lo_hi(b1, b0));
    b[n + 1] = swap_halves(lo_hi(b0, b1));
    c[n] = c[n + 1];
    c[n + 1] = c0;
    d[n] = swap_halves(lo_hi(d0, d1));
    d[n + 1] = swap_halves(lo_hi(d1, d0));
  }
}

// Column pairs P0 .. P0 + Pairs - 1 of tmp through P, XORed into out in place; gives
// the first register of out that it finished (words 4 * P0 .. 4 * P0 + 3 of row 0).
template <int P0, int Pairs>
[[gnu::always_inline]] inline V column_batch(const Block& tmp, Block& out) {
  constexpr int N = 2 * Pairs;
  V a[N], b[N], c[N], d[N];
#pragma GCC unroll 8
  for (int k = 0; k < Pairs; ++k) {
    const std::size_t w = 4 * std::size_t(P0 + k);
    a[2 * k] = load(tmp.v + w);
    a[2 * k + 1] = load(tmp.v + w + 16);
    b[2 * k] = load(tmp.v + w + 32);
    b[2 * k + 1] = load(tmp.v + w + 48);
    c[2 * k] = load(tmp.v + w + 64);
    c[2 * k + 1] = load(tmp.v + w + 80);
    d[2 * k] = load(tmp.v + w + 96);
    d[2 * k + 1] = load(tmp.v + w + 112);
  }
  round_columns<N>(a, b, c, d);
  V first = a[0];
#pragma GCC unroll 8
  for (int k = 0; k < Pairs; ++k) {
    const std::size_t w = 4 * std::size_t(P0 + k);
    const V regs[8] = {a[2 * k], a[2 * k + 1], b[2 * k], b[2 * k + 1],
                       c[2 * k], c[2 * k + 1], d[2 * k], d[2 * k + 1]};
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const V x = _mm256_xor_si256(regs[j], load(out.v + w + 16 * std::size_t(j)));
      store(out.v + w + 16 * std::size_t(j), x);
      if (k == 0 && j == 0) first = x;
    }
  }
  return first;
}

struct Avx2Kernel {
  static constexpr int kRows = 4;  // rows per batch

  template <bool XorOld, class F>
  static void compress(const Block& prev, const Block& ref, Block& out, Block& tmp, F&& on_word0) {
    // Rows: R = prev ^ ref goes to out (XORed with the old block on later passes),
    // P(R) row by row goes to tmp.
    for (int r0 = 0; r0 < 8; r0 += kRows) {
      V a[kRows], b[kRows], c[kRows], d[kRows];
#pragma GCC unroll 8
      for (int n = 0; n < kRows; ++n) {
        V* regs[4] = {&a[n], &b[n], &c[n], &d[n]};
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          const std::size_t w = 16 * std::size_t(r0 + n) + 4 * std::size_t(k);
          const V x = _mm256_xor_si256(load(prev.v + w), load(ref.v + w));
          store(out.v + w, XorOld ? _mm256_xor_si256(x, load(out.v + w)) : x);
          *regs[k] = x;
        }
      }
      round_rows<kRows>(a, b, c, d);
#pragma GCC unroll 8
      for (int n = 0; n < kRows; ++n) {
        const std::size_t w = 16 * std::size_t(r0 + n);
        store(tmp.v + w, a[n]);
        store(tmp.v + w + 4, b[n]);
        store(tmp.v + w + 8, c[n]);
        store(tmp.v + w + 12, d[n]);
      }
    }
    // Columns: the batch with word 0 first, so that the next reference can be fetched
    // while the rest is computed.
    const V first = column_batch<0, 2>(tmp, out);
    on_word0(static_cast<std::uint64_t>(_mm256_extract_epi64(first, 0)));
    column_batch<2, 2>(tmp, out);
  }
};

// BLAKE2b-512 of single-block messages, two independent ones at a time: the H' chains
// of the first blocks are 31 such hashes in a row, each waiting for the last, so one
// chain alone leaves most of the processor idle. Rows as in round_rows, with the
// message words of each round gathered into registers.
template <bool Short>  // Short: message words 8..15 are zero
[[gnu::always_inline]] inline V message(const std::uint64_t* m, int i0, int i1, int i2, int i3) {
  auto w = [&](int i) { return (Short && i >= 8) ? 0LL : static_cast<long long>(m[i]); };
  return _mm256_set_epi64x(w(i3), w(i2), w(i1), w(i0));
}

[[gnu::always_inline]] inline void mix2(V* a, V* b, V* c, V* d, const V* x, const V* y) {
#pragma GCC unroll 2
  for (int n = 0; n < 2; ++n) {
    a[n] = _mm256_add_epi64(_mm256_add_epi64(a[n], x[n]), b[n]);
    d[n] = rotr32(_mm256_xor_si256(d[n], a[n]));
    c[n] = _mm256_add_epi64(c[n], d[n]);
    b[n] = rotr24(_mm256_xor_si256(b[n], c[n]));
    a[n] = _mm256_add_epi64(_mm256_add_epi64(a[n], y[n]), b[n]);
    d[n] = rotr16(_mm256_xor_si256(d[n], a[n]));
    c[n] = _mm256_add_epi64(c[n], d[n]);
    b[n] = rotr63(_mm256_xor_si256(b[n], c[n]));
  }
}

template <int R, bool Short>
[[gnu::always_inline]] inline void blake_round2(V* a, V* b, V* c, V* d,
                                                const std::uint64_t* const* m) {
  constexpr const std::uint8_t* s = kBlake2bSigma[R];
  V x[2], y[2];
  for (int n = 0; n < 2; ++n) {
    x[n] = message<Short>(m[n], s[0], s[2], s[4], s[6]);
    y[n] = message<Short>(m[n], s[1], s[3], s[5], s[7]);
  }
  mix2(a, b, c, d, x, y);
  for (int n = 0; n < 2; ++n) {
    b[n] = _mm256_permute4x64_epi64(b[n], _MM_SHUFFLE(0, 3, 2, 1));
    c[n] = _mm256_permute4x64_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
    d[n] = _mm256_permute4x64_epi64(d[n], _MM_SHUFFLE(2, 1, 0, 3));
    x[n] = message<Short>(m[n], s[8], s[10], s[12], s[14]);
    y[n] = message<Short>(m[n], s[9], s[11], s[13], s[15]);
  }
  mix2(a, b, c, d, x, y);
  for (int n = 0; n < 2; ++n) {
    b[n] = _mm256_permute4x64_epi64(b[n], _MM_SHUFFLE(2, 1, 0, 3));
    c[n] = _mm256_permute4x64_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
    d[n] = _mm256_permute4x64_epi64(d[n], _MM_SHUFFLE(0, 3, 2, 1));
  }
}

template <bool Short, int... R>
[[gnu::always_inline]] inline void blake_rounds2(V* a, V* b, V* c, V* d,
                                                 const std::uint64_t* const* m,
                                                 std::integer_sequence<int, R...>) {
  (blake_round2<R, Short>(a, b, c, d, m), ...);
}

// out[n] (8 words) = BLAKE2b-512 of the len[n]-byte message m[n] (16 words, zero-padded).
template <bool Short>
void blake2b_512_x2(const std::uint64_t* const* m, const std::uint64_t* len,
                    std::uint64_t* const* out) {
  const auto& iv = kBlake2bIv;
  auto set = [](std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
    return _mm256_set_epi64x(static_cast<long long>(w3), static_cast<long long>(w2),
                             static_cast<long long>(w1), static_cast<long long>(w0));
  };
  const V h_lo = set(iv[0] ^ 0x01010040, iv[1], iv[2], iv[3]);  // digest length 64
  const V h_hi = set(iv[4], iv[5], iv[6], iv[7]);
  V a[2], b[2], c[2], d[2];
  for (int n = 0; n < 2; ++n) {
    a[n] = h_lo;
    b[n] = h_hi;
    c[n] = set(iv[0], iv[1], iv[2], iv[3]);
    d[n] = set(iv[4] ^ len[n], iv[5], ~iv[6], iv[7]);  // counter, final block
  }
  blake_rounds2<Short>(a, b, c, d, m, std::make_integer_sequence<int, 12>{});
  for (int n = 0; n < 2; ++n) {
    store(out[n], _mm256_xor_si256(h_lo, _mm256_xor_si256(a[n], c[n])));
    store(out[n] + 4, _mm256_xor_si256(h_hi, _mm256_xor_si256(b[n], d[n])));
  }
}

}  // namespace

void fill_memory_avx2(const FillJob& job) { fill_all<Avx2Kernel>(job); }

void first_blocks_avx2(const std::uint8_t* h0, const FillJob& job, bool wipe) {
  // H'^1024(H0 || LE32(j) || LE32(lane)): V1 hashes 1024 as four bytes and those 72;
  // each later V hashes the one before. V1..V30 give 32 bytes each, V31 all 64.
  alignas(32) std::uint64_t msg[2][16];
  alignas(32) std::uint64_t v[2][8];
  const std::uint64_t* m[2] = {msg[0], msg[1]};
  std::uint64_t* o[2] = {v[0], v[1]};
  for (std::uint32_t lane = 0; lane < job.lanes; ++lane) {
    Block* pair[2] = {&job.memory[std::size_t(lane) * job.lane_length],
                      &job.memory[std::size_t(lane) * job.lane_length + 1]};
    for (std::uint32_t j = 0; j < 2; ++j) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(msg[j]);
      std::memset(bytes, 0, sizeof msg[j]);
      const std::uint32_t words[3] = {1024, j, lane};
      std::memcpy(bytes, &words[0], 4);
      std::memcpy(bytes + 4, h0, 64);
      std::memcpy(bytes + 68, &words[1], 4);
      std::memcpy(bytes + 72, &words[2], 4);
    }
    const std::uint64_t first_len[2] = {76, 76};
    const std::uint64_t len[2] = {64, 64};
    blake2b_512_x2<false>(m, first_len, o);
    for (std::size_t piece = 0; piece < 30; ++piece) {
      for (int n = 0; n < 2; ++n) {
        std::memcpy(pair[n]->v + 4 * piece, v[n], 32);
        std::memcpy(msg[n], v[n], 64);  // words 8..15 are not read from here on
      }
      blake2b_512_x2<true>(m, len, o);
    }
    for (int n = 0; n < 2; ++n) std::memcpy(pair[n]->v + 120, v[n], 64);
  }
  if (wipe) {
    sodium_memzero(msg, sizeof msg);
    sodium_memzero(v, sizeof v);
  }
}

}  // namespace klov::argon2
