// The AVX-512 kernel set: the AVX2 transforms and products, eight SHAKE streams at once
// through the AVX-512 Keccak (A in eight passes of seven streams with tr = H(pk) in the
// eighth lane, s1/s2 in two passes, y in one), a sampler that takes sixteen candidates a
// step, and decoders of t1 and z sixteen coefficients a step. Only reached when the
// processor has AVX-512F, VL and BW besides AVX2 and BMI2 (see mldsa87.cpp).
#include "crypto/keccak_kernel.h"
#include "crypto/mldsa87_avx2_kernels.h"
#include "crypto/mldsa87_backend.h"

namespace klov::mldsa87::detail {

namespace {

// rej_uniform's contract, sixteen candidates per step: 48 bytes, four candidates of three
// bytes to each 128-bit lane, and the accepted ones compressed to the front. A step may
// write 16 coefficients, so it runs while they fit; the AVX2 loop does the rest.
struct alignas(64) SpreadTables {
  std::int32_t words[16];   // dwords 3l, 3l+1, 3l+2 of the input to 128-bit lane l
  std::int8_t bytes[64];    // bytes 3c..3c+2 of each lane's candidate c to its dword c
};

constexpr SpreadTables make_spread_tables() {
  SpreadTables t{};
  for (int l = 0; l < 4; ++l) {
    for (int k = 0; k < 4; ++k) t.words[4 * l + k] = k < 3 ? 3 * l + k : 0;
    for (int c = 0; c < 4; ++c) {
      for (int b = 0; b < 3; ++b) t.bytes[16 * l + 4 * c + b] = static_cast<std::int8_t>(3 * c + b);
      t.bytes[16 * l + 4 * c + 3] = -1;  // zero
    }
  }
  return t;
}

constexpr SpreadTables kSpread = make_spread_tables();

inline unsigned rej_uniform_avx512(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                                   std::size_t len) {
  const __m512i words = _mm512_load_si512(kSpread.words);
  const __m512i bytes = _mm512_load_si512(kSpread.bytes);
  const __m512i mask23 = _mm512_set1_epi32(0x7FFFFF);
  const __m512i q = _mm512_set1_epi32(Q);
  std::size_t pos = 0;
  while (ctr + 16 <= unsigned(N) && pos + 48 <= len) {
    // The masked load reads the 48 bytes only.
    __m512i v = _mm512_maskz_loadu_epi32(0x0FFF, buf + pos);
    v = _mm512_maskz_permutexvar_epi32(0xFFFF, words, v);
    v = _mm512_and_si512(_mm512_shuffle_epi8(v, bytes), mask23);
    const __mmask16 accept = _mm512_cmplt_epu32_mask(v, q);
    _mm512_storeu_si512(a + ctr, _mm512_maskz_compress_epi32(accept, v));
    ctr += static_cast<unsigned>(std::popcount(static_cast<unsigned>(accept)));
    pos += 48;
  }
  return rej_uniform_avx2(a, ctr, buf + pos, len - pos);
}

// multi_extract's contract for eight interleaved streams (little-endian only): eight words
// of all eight streams as an 8 x 8 transposition in registers, a partial one for the last
// rate % 64 bytes.
inline void extract_x8(const std::uint64_t* s, std::size_t rate, std::uint8_t* const* out,
                       std::size_t block, int lanes) {
  static_assert(std::endian::native == std::endian::little);
  // g++ 12 warns on the unmasked forms (they start from an "undefined" register).
  constexpr __mmask8 kAll = 0xFF;
  const __m512i pick_even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i pick_odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const std::size_t words = rate / 8;
  for (std::size_t i = 0; i < words; i += 8) {
    __m512i r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm512_load_si512(s + 8 * (i + k));
    // Element e of column j ends up as word i + e of stream j.
    __m512i a[8], b[8];
    for (int k = 0; k < 8; k += 2) {
      a[k] = _mm512_maskz_unpacklo_epi64(kAll, r[k], r[k + 1]);
      a[k + 1] = _mm512_maskz_unpackhi_epi64(kAll, r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
      b[k] = _mm512_permutex2var_epi64(a[k], pick_even, a[k + 2]);
      b[k + 1] = _mm512_permutex2var_epi64(a[k + 1], pick_even, a[k + 3]);
      b[k + 2] = _mm512_permutex2var_epi64(a[k], pick_odd, a[k + 2]);
      b[k + 3] = _mm512_permutex2var_epi64(a[k + 1], pick_odd, a[k + 3]);
    }
    __m512i col[8];
    for (int k = 0; k < 4; ++k) {
      col[k] = _mm512_maskz_shuffle_i64x2(kAll, b[k], b[k + 4], 0x44);
      col[k + 4] = _mm512_maskz_shuffle_i64x2(kAll, b[k], b[k + 4], 0xEE);
    }
    const std::size_t take = words - i < 8 ? words - i : 8;
    const __mmask8 keep = static_cast<__mmask8>((1u << take) - 1);
    for (int j = 0; j < lanes; ++j)
      _mm512_mask_storeu_epi64(out[j] + block * rate + 8 * i, keep, col[j]);
  }
}

// ---- Decoding sixteen coefficients a step ----

// Byte and word arrangements for the decoders. A step loads 20 (t1) or 40 (z) bytes with a
// masked load, which reads nothing past them, moves to each 128-bit lane the words that
// hold its four coefficients, and picks each coefficient's bytes into a word of its own.
struct alignas(64) DecodeTables {
  std::int32_t t1_words[16], z_words[16];
  std::int8_t t1_bytes[64], z_bytes[64];
  std::int32_t t1_shift[16], z_shift[16];
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables t{};
  for (int l = 0; l < 4; ++l) {
    // t1: 10 bits, lane l from byte 5l, which is byte l of word l.
    // z: 20 bits, lane l from byte 10l, which is byte r of word w.
    const int w = 10 * l / 4, r = 10 * l - 4 * w;
    for (int k = 0; k < 4; ++k) {
      t.t1_words[4 * l + k] = l + k;
      t.z_words[4 * l + k] = w + k;
    }
    for (int c = 0; c < 4; ++c) {
      const int t1_first = l + 10 * c / 8, z_first = r + 20 * c / 8;
      for (int b = 0; b < 4; ++b) {
        t.t1_bytes[16 * l + 4 * c + b] = static_cast<std::int8_t>(b < 2 ? t1_first + b : -1);
        t.z_bytes[16 * l + 4 * c + b] = static_cast<std::int8_t>(b < 3 ? z_first + b : -1);
      }
      t.t1_shift[4 * l + c] = 10 * c % 8;
      t.z_shift[4 * l + c] = 20 * c % 8;
    }
  }
  return t;
}

constexpr DecodeTables kDecode = make_decode_tables();

template <int Bytes>
inline __m512i decode16(const std::uint8_t* in, const std::int32_t* words, const std::int8_t* bytes,
                        const std::int32_t* shift, std::int32_t mask) {
  constexpr __mmask16 kLoad = static_cast<__mmask16>((1u << (Bytes / 4)) - 1);
  __m512i v = _mm512_maskz_loadu_epi32(kLoad, in);
  v = _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_load_si512(words), v);
  v = _mm512_shuffle_epi8(v, _mm512_load_si512(bytes));
  v = _mm512_maskz_srlv_epi32(0xFFFF, v, _mm512_load_si512(shift));
  return _mm512_and_si512(v, _mm512_set1_epi32(mask));
}

// unpack_t1's and unpack_z's contracts.
inline void unpack_t1_avx512(Poly& a, const std::uint8_t* in) {
  for (int i = 0; i < N; i += 16, in += 20)
    _mm512_store_si512(a.c + i, decode16<20>(in, kDecode.t1_words, kDecode.t1_bytes,
                                             kDecode.t1_shift, 0x3FF));
}

inline void unpack_z_avx512(Poly& a, const std::uint8_t* in) {
  const __m512i gamma1 = _mm512_set1_epi32(GAMMA1);
  for (int i = 0; i < N; i += 16, in += 40)
    _mm512_store_si512(a.c + i, _mm512_sub_epi32(gamma1, decode16<40>(in, kDecode.z_words,
                                                                        kDecode.z_bytes,
                                                                        kDecode.z_shift, 0xFFFFF)));
}

struct X8Avx512 {
  static constexpr int kWays = 8;
  static void run(std::uint64_t* state) { keccak_detail::permute_x8_avx512(state); }
  static void extract(const std::uint64_t* s, std::size_t rate, std::uint8_t* const* out,
                      std::size_t block, int lanes) {
    extract_x8(s, rate, out, block, lanes);
  }
  static unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                              std::size_t len) {
    return rej_uniform_avx512(a, ctr, buf, len);
  }
};

struct Avx512Ops : VectorOps<X8Avx512> {
  static void unpack_t1(Poly& a, const std::uint8_t* in) { unpack_t1_avx512(a, in); }
  static void unpack_z(Poly& a, const std::uint8_t* in) { unpack_z_avx512(a, in); }
};

}  // namespace

const Backend& avx512_backend() {
  static constexpr Backend backend = make_backend<Avx512Ops>();
  return backend;
}

}  // namespace klov::mldsa87::detail
