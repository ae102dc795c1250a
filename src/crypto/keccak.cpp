// Keccak-f[1600] and SHAKE (FIPS 202). The round constants and rotation offsets are
// computed at compile time from the definitions in the standard (the LFSR rc(t) and the
// (x, y) walk), so no table is typed in by hand.
#include "crypto/keccak.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include <sodium.h>

#include "crypto/keccak_kernel.h"

namespace klov {

namespace {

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

// Every sponge's permutation; the AVX-512 form takes about 0.6 of the scalar time.
inline void permute_one(std::uint64_t* state) {
  if (keccak_has_avx512())
    keccak_detail::permute_single_avx512(state);
  else
    keccak_detail::permute(state);
}

template <int Ways>
void permute_each(std::uint64_t* state) {
  for (int j = 0; j < Ways; ++j) {
    std::uint64_t one[25];
    for (int i = 0; i < 25; ++i) one[i] = state[Ways * i + j];
    keccak_detail::permute(one);
    for (int i = 0; i < 25; ++i) state[Ways * i + j] = one[i];
  }
}

}  // namespace

void keccak_f1600(std::uint64_t state[25]) { permute_one(state); }
void keccak_f1600_portable(std::uint64_t state[25]) { keccak_detail::permute(state); }

void keccak_f1600_x4_portable(std::uint64_t state[100]) { permute_each<4>(state); }
void keccak_f1600_x8_portable(std::uint64_t state[200]) { permute_each<8>(state); }

bool keccak_x4_has_avx2() {
  // The kernel's file is built with -mavx2 -mbmi2, so both must be there.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return has;
}

bool keccak_has_avx512() {
  // The builtin counts AVX-512 only where the system saves the 512-bit registers.
  static const bool has = keccak_x4_has_avx2() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

void keccak_f1600_x4(std::uint64_t state[100]) {
  if (keccak_has_avx512())
    keccak_detail::permute_x4_avx512(state);
  else if (keccak_x4_has_avx2())
    keccak_detail::permute_x4_avx2(state);
  else
    keccak_f1600_x4_portable(state);
}

void keccak_f1600_x8(std::uint64_t state[200]) {
  if (keccak_has_avx512())
    keccak_detail::permute_x8_avx512(state);
  else
    keccak_f1600_x8_portable(state);
}

template <std::size_t Rate>
Shake<Rate>::~Shake() {
  sodium_memzero(state_, sizeof state_);
}

template <std::size_t Rate>
void Shake<Rate>::reset() {
  sodium_memzero(state_, sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

template <std::size_t Rate>
Shake<Rate>& Shake<Rate>::absorb(ByteView data) {
  assert(!squeezing_);
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (pos_ == 0 && n >= Rate) {
      // Whole blocks go in lane by lane.
      for (std::size_t i = 0; i < Rate / 8; ++i) state_[i] ^= load64le(p + 8 * i);
      permute_one(state_);
      p += Rate;
      n -= Rate;
      continue;
    }
    const std::size_t take = std::min(Rate - pos_, n);
    for (std::size_t i = 0; i < take; ++i, ++pos_)
      state_[pos_ / 8] ^= std::uint64_t(p[i]) << (8 * (pos_ % 8));
    p += take;
    n -= take;
    if (pos_ == Rate) {
      permute_one(state_);
      pos_ = 0;
    }
  }
  return *this;
}

template <std::size_t Rate>
void Shake<Rate>::pad() {
  // SHAKE's domain bits 1111 followed by the first bit of pad10*1, then its last bit.
  state_[pos_ / 8] ^= std::uint64_t(0x1F) << (8 * (pos_ % 8));
  state_[(Rate - 1) / 8] ^= std::uint64_t(0x80) << (8 * ((Rate - 1) % 8));
  permute_one(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate>
void Shake<Rate>::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) pad();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == Rate) {
      permute_one(state_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) store64le(p + 8 * i, state_[i]);
      pos_ = Rate;
      p += Rate;
      n -= Rate;
      continue;
    }
    const std::size_t take = std::min(Rate - pos_, n);
    for (std::size_t i = 0; i < take; ++i, ++pos_)
      p[i] = std::uint8_t(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    p += take;
    n -= take;
  }
}

template class Shake<168>;
template class Shake<136>;

void shake128(ByteView in, std::span<std::uint8_t> out) {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake256(ByteView in, std::span<std::uint8_t> out) {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out);
}

}  // namespace klov
