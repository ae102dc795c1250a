// Compact targets, the work a target stands for, and (defined here, declared with the
// network parameters) the absolute exponential difficulty rule Params::asert_bits.
//
// Compact bits: exponent in the top byte (a size in bytes), 23-bit mantissa in the low
// three bytes; bit 0x00800000 is a sign bit that no valid target sets.
#pragma once

#include <cstdint>
#include <optional>

#include "types/u256.h"

namespace klov {

// The target of canonical compact bits. None for a set sign bit, a zero mantissa, an
// exponent of 33 or more, a target that shifts down to 0, or a form other than the
// one bits_from_target gives (0x04000001 and 0x03000080 are refused).
std::optional<U256> target_from_bits(std::uint32_t bits);

// The canonical compact form of a target (0 for the target 0).
std::uint32_t bits_from_target(const U256& target);

// Expected hashes to meet the target of bits: 2^256 / (target + 1) rounded down; 0 for
// bits that target_from_bits refuses.
U256 block_work(std::uint32_t bits);

// Params::asert_bits (params/params.h): the regression-test network always gives the
// compact form of its limit; a parent at height 0 gives the genesis bits; otherwise the
// genesis target times 2^((t - t_a - spacing * (n - 1)) / half_life), in 16-bit fixed
// point with floor division, clamped to 1..pow_limit.

}  // namespace klov
