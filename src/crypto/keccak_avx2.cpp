// Four Keccak-f[1600] permutations in the four 64-bit lanes of AVX2 registers. Only
// reached after a processor check; see keccak_f1600_x4.
#include <immintrin.h>

#include <cstddef>
#include <utility>

#include "crypto/keccak_kernel.h"

namespace klov::keccak_detail {

namespace {

// Rotates each 64-bit lane left by N, chosen at compile time so that the shift counts are
// constants.
template <unsigned N>
inline __m256i rotl(__m256i v) {
  if constexpr (N == 0) {
    return v;
  } else if constexpr (N == 8) {
    // Whole-byte rotations are one shuffle instead of two shifts and an or.
    const __m256i idx = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                         7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(v, idx);
  } else if constexpr (N == 56) {
    // Left by 56 is right by 8, so byte 0 of each lane takes byte 1. The shuffle works within
    // 128-bit halves, hence the repeated pattern.
    const __m256i idx = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                         1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(v, idx);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}

template <std::size_t... I>
inline void rho_pi(const __m256i* a, const __m256i* d, __m256i* b, std::index_sequence<I...>) {
  ((b[kTables.destination[I]] = rotl<kTables.rho[I]>(_mm256_xor_si256(a[I], d[I % 5]))), ...);
}

}  // namespace

// Register i holds lane i of all four instances, so one pass of the rounds permutes them together.
// The state needs no 32-byte alignment.
void permute_x4_avx2(std::uint64_t state[100]) {
  __m256i a[25];
  for (int i = 0; i < 25; ++i)
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 4 * i));
  for (int round = 0; round < 24; ++round) {
    __m256i c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]),
                                               _mm256_xor_si256(a[x + 10], a[x + 15])),
                              a[x + 20]);
#pragma GCC unroll 5
    // (x + 4) % 5 is the column to the left without a negative index: x = 0 gives 4.
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl<1>(c[(x + 1) % 5]));
    rho_pi(a, d, b, std::make_index_sequence<25>{});
#pragma GCC unroll 5
    // Chi, where y is the row's offset (0, 5, ... 20). andnot complements its first operand, and
    // reading b while writing a keeps the row's inputs intact.
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
        a[y + x] = _mm256_xor_si256(b[y + x],
                                    _mm256_andnot_si256(b[y + (x + 1) % 5], b[y + (x + 2) % 5]));
    }
    // Iota touches lane 0 only, with the same round constant in all four instances.
    a[0] = _mm256_xor_si256(
        a[0], _mm256_set1_epi64x(static_cast<long long>(kTables.round_constants[round])));
  }
  for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 4 * i), a[i]);
}

}  // namespace klov::keccak_detail
