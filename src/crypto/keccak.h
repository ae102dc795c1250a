// Keccak-f[1600] and the SHAKE extendable-output functions of FIPS 202, as incremental
// sponges, plus four- and eight-lane forms of the permutation for the signature scheme's
// samplers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ser/bytes.h"

namespace klov {

// The permutation on 25 lanes; lane i holds state bytes 8i..8i+7, little-endian. Uses
// the AVX-512 kernel when the processor has it, as the sponges below do.
void keccak_f1600(std::uint64_t state[25]);
// The portable kernel of keccak_f1600, always available.
void keccak_f1600_portable(std::uint64_t state[25]);

// Four independent permutations at once. Lane i of instance j sits at state[4*i + j], so
// one 256-bit load of state + 4*i gives lane i of all four. Uses the AVX-512 or AVX2
// kernel when the processor has it.
void keccak_f1600_x4(std::uint64_t state[100]);
// The portable kernel of keccak_f1600_x4, always available.
void keccak_f1600_x4_portable(std::uint64_t state[100]);
// Whether this processor runs the AVX2 kernel (it has AVX2 and BMI2).
bool keccak_x4_has_avx2();

// Eight at once, lane i of instance j at state[8*i + j]. One pass of the AVX-512 kernel
// where the processor has it, eight single permutations elsewhere.
void keccak_f1600_x8(std::uint64_t state[200]);
void keccak_f1600_x8_portable(std::uint64_t state[200]);
// Whether this processor runs the AVX-512 kernels (it has AVX-512F and VL besides AVX2 and
// BMI2); both keccak_f1600_x4 and keccak_f1600_x8 use them then.
bool keccak_has_avx512();

// A SHAKE sponge with the rate in bytes (168 for SHAKE128, 136 for SHAKE256).
// absorb() any number of times, then squeeze() any number of times; the padding is added
// at the first squeeze. Absorbing after squeezing has begun breaks the contract (it is
// caught by an assertion in debug builds and leaves the output undefined otherwise).
// The state is wiped on destruction, so a sponge may carry secret input.
template <std::size_t Rate>
class Shake {
 public:
  static_assert(Rate == 168 || Rate == 136);
  static constexpr std::size_t kRate = Rate;

  Shake() = default;
  Shake(const Shake&) = default;
  Shake& operator=(const Shake&) = default;
  ~Shake();

  Shake& absorb(ByteView data);
  void squeeze(std::span<std::uint8_t> out);
  // Back to the empty state.
  void reset();

 private:
  void pad();

  std::uint64_t state_[25]{};
  std::size_t pos_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

extern template class Shake<168>;
extern template class Shake<136>;

// One-shot forms.
void shake128(ByteView in, std::span<std::uint8_t> out);
void shake256(ByteView in, std::span<std::uint8_t> out);

}  // namespace klov
