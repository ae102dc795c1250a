// Keccak-f[1600] with AVX-512's three-input logic and 64-bit rotations: eight
// permutations in the lanes of 512-bit registers, four in 256-bit ones (AVX-512VL), and
// one in 128-bit ones for the sponges.
// Theta's five-way parities and chi take two and one instruction where AVX2 needs four
// and two, and a rotation is one instruction instead of three. Only reached after a
// processor check; see keccak_f1600, keccak_f1600_x8 and keccak_f1600_x4.
#include <immintrin.h>

#include <cstddef>

#include "crypto/keccak_kernel.h"

namespace klov::keccak_detail {

namespace {

// Truth tables for vpternlogq, whose result bit is imm[4a + 2b + c].
template <class F>
constexpr int ternary_table(F f) {
  int imm = 0;
  for (int i = 0; i < 8; ++i)
    if (f((i & 4) != 0, (i & 2) != 0, (i & 1) != 0)) imm |= 1 << i;
  return imm;
}
constexpr int kXor3 = ternary_table([](bool a, bool b, bool c) { return (a != b) != c; });
constexpr int kChi = ternary_table([](bool a, bool b, bool c) { return a != (!b && c); });
static_assert(kXor3 == 0x96 && kChi == 0xD2);

// g++ 12's unmasked rotations start from an "undefined" register that -Wuninitialized
// reports; the zero-masked forms with every lane selected are the same instruction.
constexpr __mmask8 kAll8 = 0xFF;
constexpr __mmask8 kAll4 = 0x0F;
constexpr __mmask8 kAll2 = 0x03;

struct Zmm {
  using V = __m512i;
  static constexpr int kWays = 8;
  static V load(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V xor2(V a, V b) { return _mm512_xor_si512(a, b); }
  static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, kXor3); }
  static V chi(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, kChi); }
  template <unsigned N>
  static V rotl(V v) {
    if constexpr (N == 0)
      return v;
    else
      return _mm512_maskz_rol_epi64(kAll8, v, N);
  }
  static V broadcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
};

struct Ymm {
  using V = __m256i;
  static constexpr int kWays = 4;
  static V load(const std::uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void store(std::uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V xor2(V a, V b) { return _mm256_xor_si256(a, b); }
  static V xor3(V a, V b, V c) { return _mm256_ternarylogic_epi64(a, b, c, kXor3); }
  static V chi(V a, V b, V c) { return _mm256_ternarylogic_epi64(a, b, c, kChi); }
  template <unsigned N>
  static V rotl(V v) {
    if constexpr (N == 0)
      return v;
    else
      return _mm256_maskz_rol_epi64(kAll4, v, N);
  }
  static V broadcast(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
};

// One permutation in the low lanes of 128-bit registers: the same short instructions as
// the four-way kernel, 25 registers and no spills, where the scalar code needs about
// twice the instructions for its rotations, complements and register moves.
struct Xmm {
  using V = __m128i;
  static constexpr int kWays = 1;
  static V load(const std::uint64_t* p) { return _mm_loadl_epi64(reinterpret_cast<const V*>(p)); }
  static void store(std::uint64_t* p, V v) { _mm_storel_epi64(reinterpret_cast<V*>(p), v); }
  static V xor2(V a, V b) { return _mm_xor_si128(a, b); }
  static V xor3(V a, V b, V c) { return _mm_ternarylogic_epi64(a, b, c, kXor3); }
  static V chi(V a, V b, V c) { return _mm_ternarylogic_epi64(a, b, c, kChi); }
  template <unsigned N>
  static V rotl(V v) {
    if constexpr (N == 0)
      return v;
    else
      return _mm_maskz_rol_epi64(kAll2, v, N);
  }
  static V broadcast(std::uint64_t x) { return _mm_set1_epi64x(static_cast<long long>(x)); }
};

// Which lane pi moves to each position.
struct Sources {
  unsigned of[25];
};

constexpr Sources make_sources() {
  Sources s{};
  for (unsigned i = 0; i < 25; ++i) s.of[kTables.destination[i]] = i;
  return s;
}

inline constexpr Sources kSources = make_sources();

// rho, pi and chi for output plane Y, from the state after theta. One plane at a time, so
// its five inputs are dead before the next plane's are read: the state, the plane's five
// and the outputs fit the 32 registers without spilling.
template <class R, unsigned Y>
inline void rho_pi_chi_plane(const typename R::V* a, typename R::V* e) {
  using V = typename R::V;
  constexpr unsigned s0 = kSources.of[5 * Y], s1 = kSources.of[5 * Y + 1],
                     s2 = kSources.of[5 * Y + 2], s3 = kSources.of[5 * Y + 3],
                     s4 = kSources.of[5 * Y + 4];
  const V b0 = R::template rotl<kTables.rho[s0]>(a[s0]);
  const V b1 = R::template rotl<kTables.rho[s1]>(a[s1]);
  const V b2 = R::template rotl<kTables.rho[s2]>(a[s2]);
  const V b3 = R::template rotl<kTables.rho[s3]>(a[s3]);
  const V b4 = R::template rotl<kTables.rho[s4]>(a[s4]);
  e[5 * Y + 0] = R::chi(b0, b1, b2);
  e[5 * Y + 1] = R::chi(b1, b2, b3);
  e[5 * Y + 2] = R::chi(b2, b3, b4);
  e[5 * Y + 3] = R::chi(b3, b4, b0);
  e[5 * Y + 4] = R::chi(b4, b0, b1);
}

// Lane i of instance j at state[R::kWays * i + j].
template <class R>
inline void permute_ways(std::uint64_t* state) {
  using V = typename R::V;
  V a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = R::load(state + R::kWays * i);
  for (int round = 0; round < 24; ++round) {
    V c[5], e[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      c[x] = R::xor3(R::xor3(a[x], a[x + 5], a[x + 10]), a[x + 15], a[x + 20]);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const V d = R::xor2(c[(x + 4) % 5], R::template rotl<1>(c[(x + 1) % 5]));
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] = R::xor2(a[y + x], d);
    }
    rho_pi_chi_plane<R, 0>(a, e);
    rho_pi_chi_plane<R, 1>(a, e);
    rho_pi_chi_plane<R, 2>(a, e);
    rho_pi_chi_plane<R, 3>(a, e);
    rho_pi_chi_plane<R, 4>(a, e);
    e[0] = R::xor2(e[0], R::broadcast(kTables.round_constants[round]));
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] = e[i];
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) R::store(state + R::kWays * i, a[i]);
}

}  // namespace

void permute_x8_avx512(std::uint64_t state[200]) { permute_ways<Zmm>(state); }
void permute_x4_avx512(std::uint64_t state[100]) { permute_ways<Ymm>(state); }
void permute_single_avx512(std::uint64_t state[25]) { permute_ways<Xmm>(state); }

}  // namespace klov::keccak_detail
