// Inside of keccak.cpp and of the vector kernels: the Keccak-f[1600] constants, derived at
// compile time from FIPS 202 (3.2.2 rho offsets, 3.2.3 pi, 3.2.5 rc(t)), and the scalar
// permutation as an inline function so each including file gets its own compiled copy.
// Nothing here has external linkage except the AVX2 kernel, which only runs after a
// processor check.
#pragma once

#include <cstdint>

namespace klov::keccak_detail {

// Four permutations with interleaved lanes (see keccak_f1600_x4). AVX2 processors only.
void permute_x4_avx2(std::uint64_t state[100]);
// The same with AVX-512VL, and eight at once (see keccak_f1600_x8). AVX-512F and VL only.
void permute_x4_avx512(std::uint64_t state[100]);
void permute_x8_avx512(std::uint64_t state[200]);
// One permutation, for the sponges. AVX-512F and VL only.
void permute_single_avx512(std::uint64_t state[25]);

namespace {

// rc(t): the output bit of the LFSR with polynomial x^8 + x^6 + x^5 + x^4 + 1.
constexpr bool rc_bit(unsigned t) {
  unsigned r = 1;
  for (unsigned i = 0; i < t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}

// Plain arrays and an own rotate: the AVX2 files include this header too, and nothing
// from it may end up as a shared out-of-line function compiled for AVX2.
struct Tables {
  std::uint64_t round_constants[24];
  unsigned rho[25];          // rotation of lane x + 5y
  unsigned destination[25];  // pi moves lane (x, y) to (y, 2x + 3y)
};

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned ir = 0; ir < 24; ++ir)
    for (unsigned j = 0; j <= 6; ++j)
      if (rc_bit(j + 7 * ir)) t.round_constants[ir] |= std::uint64_t(1) << ((1u << j) - 1);
  unsigned x = 1, y = 0;
  for (unsigned step = 0; step < 24; ++step) {
    t.rho[x + 5 * y] = ((step + 1) * (step + 2) / 2) % 64;
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  for (unsigned yy = 0; yy < 5; ++yy)
    for (unsigned xx = 0; xx < 5; ++xx) t.destination[xx + 5 * yy] = yy + 5 * ((2 * xx + 3 * yy) % 5);
  return t;
}

inline constexpr Tables kTables = make_tables();

static_assert(kTables.round_constants[0] == 0x0000000000000001ull);
static_assert(kTables.round_constants[1] == 0x0000000000008082ull);
static_assert(kTables.round_constants[23] == 0x8000000080008008ull);
static_assert(kTables.rho[1] == 1 && kTables.rho[2] == 62 && kTables.rho[5] == 36 &&
              kTables.rho[24] == 14);

inline std::uint64_t rotl64(std::uint64_t v, unsigned n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

inline void permute(std::uint64_t* state) {
  std::uint64_t a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i)
      b[kTables.destination[i]] = rotl64(a[i] ^ d[i % 5], kTables.rho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= kTables.round_constants[round];
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

}  // namespace
}  // namespace klov::keccak_detail
