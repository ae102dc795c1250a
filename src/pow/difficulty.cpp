/*
 * Converts between compact 32-bit difficulty and full 256-bit targets, and derives a block's work
 * and the next target from them. Params::asert_bits scales the genesis target by two to the power
 * of the lag divided by the half-life, in integers only, and caps it at pow_limit. Its result goes
 * through bits_from_target, which drops the bits the compact form cannot hold.
 */
#include "pow/difficulty.h"

#include "params/params.h"

namespace klov {

std::optional<U256> target_from_bits(std::uint32_t bits) {
  if (bits & 0x00800000) return std::nullopt;
  const std::uint32_t mantissa = bits & 0x007FFFFF;
  const std::uint32_t exponent = bits >> 24;
  // An exponent of at most 32 and a 23-bit mantissa keep the shift within 232 bits and the target
  // below 2^255.
  if (mantissa == 0 || bits >= 0x21000000) return std::nullopt;
  const U256 target = exponent <= 3 ? U256(mantissa) >> (8 * (3 - exponent))
                                    : U256(mantissa) << (8 * (exponent - 3));
  if (target.is_zero()) return std::nullopt;
  // Allows one encoding per target: 0x04001234 means 0x123400, which encodes as 0x03123400, so the
  // first form is refused.
  if (bits_from_target(target) != bits) return std::nullopt;
  return target;
}

std::uint32_t bits_from_target(const U256& target) {
  std::uint32_t size = (target.bit_length() + 7) / 8;
  std::uint64_t mantissa =
      size <= 3 ? target.low_u64() << (8 * (3 - size)) : (target >> (8 * (size - 3))).low_u64();
  // The top mantissa bit is reserved for a sign, so the mantissa moves down a byte: target 0x80
  // becomes 0x02008000.
  if (mantissa & 0x00800000) {
    mantissa >>= 8;
    ++size;
  }
  return size << 24 | static_cast<std::uint32_t>(mantissa);
}

U256 block_work(std::uint32_t bits) {
  const auto target = target_from_bits(bits);
  if (!target) return U256(0);
  // 2^256 / (target + 1) without a 257-bit numerator; a valid target is below 2^255.
  return ~*target / (*target + U256(1)) + U256(1);
}

namespace {

__extension__ using i128 = __int128;

// Rounds toward minus infinity; C++ division truncates toward zero.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::uint32_t Params::asert_bits(std::uint64_t parent_time, std::uint64_t anchor_time,
                                 std::uint32_t parent_height) const {
  if (no_retarget) return bits_from_target(pow_limit);
  if (parent_height == 0) return genesis_bits;
  // Dereferenced unchecked: genesis_bits must be a valid encoding.
  const U256 anchor_target = *target_from_bits(genesis_bits);

  // Seconds behind schedule, negative when ahead. A parent at height 1 with the anchor's time has
  // lag 0.
  const i128 lag =
      (i128(parent_time) - i128(anchor_time)) - i128(target_spacing) * (i128(parent_height) - 1);
  // Fixed point with 16 fraction bits: a lag of one half-life gives 65536, so shifts is 1, frac is
  // 0 and the target doubles.
  const i128 exponent = floor_div(lag * 65536, i128(asert_half_life));
  const i128 shifts = exponent >> 16;  // arithmetic: the floor of exponent / 65536
  const auto frac = static_cast<std::uint64_t>(exponent & 0xFFFF);

  // Both bounds come before the casts to unsigned shift counts below. 0x01010000 encodes target 1,
  // the smallest.
  if (shifts > 256) return bits_from_target(pow_limit);
  if (shifts < -256) return 0x01010000;

  // 65536 * 2^(frac / 65536), cubic approximation; the sum stays below 2^64.
  const std::uint64_t poly = 195766423245049ull * frac + 971821376ull * frac * frac +
                             5127ull * frac * frac * frac + (1ull << 47);
  const std::uint64_t factor = 65536 + (poly >> 48);

  const U512 p = U512::from(anchor_target) * U512(factor);
  const U512 limit = U512::from(pow_limit);
  U512 target;
  if (shifts >= 16) {
    const auto s = static_cast<unsigned>(shifts - 16);
    // Compares against the lowered limit first, because shifting p up could push its high bits out
    // of 512.
    target = p > (limit >> s) ? limit : p << s;
  } else {
    target = p >> static_cast<unsigned>(16 - shifts);
  }
  if (target.is_zero()) target = U512(1);
  if (target > limit) target = limit;
  return bits_from_target(U256::from(target));
}

}  // namespace klov
