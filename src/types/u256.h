// Fixed-width unsigned integers for targets, chain work and proof-of-work values.
// U256 holds them; U512 holds the wider intermediates of the difficulty rule.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "ser/bytes.h"

namespace klov {

// Native 128-bit arithmetic for carries and products.
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// An unsigned number made of 64-bit limbs, least significant first, so limb_[3] is the top of a
// U256. Arithmetic wraps modulo 2^kBits and does not report overflow. The two-operand operators
// take the left side by value and apply the assigning form to that copy.
template <std::size_t Limbs>
class BigUint {
 public:
  static constexpr std::size_t kBits = Limbs * 64;

  constexpr BigUint() = default;
  // Implicit, so plain integers can be mixed in. A signed -1 arrives as 2^64 - 1 with the upper
  // limbs zero, not as all ones.
  constexpr BigUint(std::uint64_t v) { limb_[0] = v; }  // NOLINT: plain widening

  // Bytes read as a little-endian number (byte 0 least significant).
  static BigUint from_le_bytes(ByteView bytes) {
    BigUint r;
    // Bytes beyond the width are ignored and absent ones count as zero. The bytes 01 02 read as
    // 0x0201, which is 513.
    for (std::size_t i = 0; i < bytes.size() && i < Limbs * 8; ++i)
      r.limb_[i / 8] |= std::uint64_t(bytes[i]) << (8 * (i % 8));
    return r;
  }
  std::array<std::uint8_t, Limbs * 8> to_le_bytes() const {
    std::array<std::uint8_t, Limbs * 8> out{};
    for (std::size_t i = 0; i < Limbs * 8; ++i)
      out[i] = static_cast<std::uint8_t>(limb_[i / 8] >> (8 * (i % 8)));
    return out;
  }

  // Lower or raise the width; narrowing drops the high limbs.
  template <std::size_t Other>
  static constexpr BigUint from(const BigUint<Other>& v) {
    BigUint r;
    for (std::size_t i = 0; i < Limbs && i < Other; ++i) r.limb_[i] = v.limb(i);
    return r;
  }

  constexpr std::uint64_t limb(std::size_t i) const { return limb_[i]; }
  constexpr std::uint64_t low_u64() const { return limb_[0]; }
  constexpr bool is_zero() const {
    for (auto l : limb_)
      if (l) return false;
    return true;
  }
  // Position of the highest set bit plus one; 0 for zero.
  constexpr unsigned bit_length() const {
    // The limb is tested first because __builtin_clzll is undefined for zero. If limb_[1] is 1 and
    // those above are zero, the result is 64 + 64 - 63 = 65.
    for (std::size_t i = Limbs; i-- > 0;)
      if (limb_[i]) return unsigned(i * 64 + 64 - __builtin_clzll(limb_[i]));
    return 0;
  }
  // The range test comes first, so a position past the width reads as 0 without touching limb_.
  constexpr bool bit(unsigned n) const { return n < kBits && (limb_[n / 64] >> (n % 64)) & 1; }

  friend constexpr bool operator==(const BigUint&, const BigUint&) = default;
  friend constexpr std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
    // The highest differing limb decides. A defaulted comparison would start at limb_[0] and so
    // order by the least significant part.
    for (std::size_t i = Limbs; i-- > 0;)
      if (a.limb_[i] != b.limb_[i]) return a.limb_[i] <=> b.limb_[i];
    return std::strong_ordering::equal;
  }

  constexpr BigUint& operator+=(const BigUint& o) {
    u128 carry = 0;
    for (std::size_t i = 0; i < Limbs; ++i) {
      // Two full limbs and a carry of 1 come to 2^65 - 1, well within u128. The carry out of the
      // top limb is dropped.
      carry += static_cast<u128>(limb_[i]) + o.limb_[i];
      limb_[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    return *this;
  }
  constexpr BigUint& operator-=(const BigUint& o) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < Limbs; ++i) {
      std::uint64_t a = limb_[i], b = o.limb_[i];
      std::uint64_t d = a - b - borrow;
      // A borrow leaves this limb when a < b, or when a equals b and a borrow came in. With a = b
      // = 5 and borrow 1, d wraps to 2^64 - 1 and the next limb pays.
      borrow = (a < b) || (a - b < borrow) ? 1 : 0;
      limb_[i] = d;
    }
    return *this;
  }
  // Product modulo 2^kBits.
  constexpr BigUint& operator*=(const BigUint& o) {
    // The product is collected apart because the old limbs are still being read, on both sides
    // when a value is squared.
    BigUint r;
    for (std::size_t i = 0; i < Limbs; ++i) {
      u128 carry = 0;
      for (std::size_t j = 0; i + j < Limbs; ++j) {
        // At most (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1, so the sum just fits u128.
        carry += static_cast<u128>(limb_[i]) * o.limb_[j] + r.limb_[i + j];
        r.limb_[i + j] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
      }
    }
    return *this = r;
  }
  constexpr BigUint& operator<<=(unsigned n) {
    if (n >= kBits) return *this = BigUint();
    std::size_t words = n / 64, bits = n % 64;
    // Works from the top down, since each limb is built from itself or lower ones, which must
    // still hold their old values.
    for (std::size_t i = Limbs; i-- > 0;) {
      std::uint64_t v = i >= words ? limb_[i - words] << bits : 0;
      // Testing bits avoids a shift by 64, which is undefined. For n = 68, words is 1 and bits is
      // 4, so limb 2 becomes limb 1 << 4 | limb 0 >> 60.
      if (bits && i > words) v |= limb_[i - words - 1] >> (64 - bits);
      limb_[i] = v;
    }
    return *this;
  }
  constexpr BigUint& operator>>=(unsigned n) {
    if (n >= kBits) return *this = BigUint();
    std::size_t words = n / 64, bits = n % 64;
    // Works upwards, the mirror of the left shift: the sources are the limb itself or higher ones,
    // not yet overwritten.
    for (std::size_t i = 0; i < Limbs; ++i) {
      std::uint64_t v = i + words < Limbs ? limb_[i + words] >> bits : 0;
      if (bits && i + words + 1 < Limbs) v |= limb_[i + words + 1] << (64 - bits);
      limb_[i] = v;
    }
    return *this;
  }
  constexpr BigUint& operator&=(const BigUint& o) {
    for (std::size_t i = 0; i < Limbs; ++i) limb_[i] &= o.limb_[i];
    return *this;
  }
  constexpr BigUint& operator|=(const BigUint& o) {
    for (std::size_t i = 0; i < Limbs; ++i) limb_[i] |= o.limb_[i];
    return *this;
  }
  constexpr BigUint& operator^=(const BigUint& o) {
    for (std::size_t i = 0; i < Limbs; ++i) limb_[i] ^= o.limb_[i];
    return *this;
  }
  constexpr BigUint operator~() const {
    BigUint r;
    for (std::size_t i = 0; i < Limbs; ++i) r.limb_[i] = ~limb_[i];
    return r;
  }

  // Quotient and remainder by shift-and-subtract; divisor must not be zero.
  constexpr void divmod(const BigUint& divisor, BigUint& quotient, BigUint& remainder) const {
    // Both outputs are cleared before anything is read, so they must be distinct objects and
    // neither may be the dividend or the divisor.
    quotient = BigUint();
    remainder = BigUint();
    // Takes the dividend's bits from the top. For 13 / 3 the remainder runs 1, 3 (subtract, set
    // quotient bit 2), 0, 1, giving 4 and 1. The remainder never exceeds the bits taken so far, so
    // shifting it loses nothing.
    for (unsigned i = bit_length(); i-- > 0;) {
      remainder <<= 1;
      if (bit(i)) remainder.limb_[0] |= 1;
      if (remainder >= divisor) {
        remainder -= divisor;
        quotient.limb_[i / 64] |= std::uint64_t(1) << (i % 64);
      }
    }
  }
  constexpr BigUint& operator/=(const BigUint& o) {
    // Fresh locals keep the outputs apart from the operands, so x /= x works too.
    BigUint q, r;
    divmod(o, q, r);
    return *this = q;
  }
  constexpr BigUint& operator%=(const BigUint& o) {
    BigUint q, r;
    divmod(o, q, r);
    return *this = r;
  }

  friend constexpr BigUint operator+(BigUint a, const BigUint& b) { return a += b; }
  friend constexpr BigUint operator-(BigUint a, const BigUint& b) { return a -= b; }
  friend constexpr BigUint operator*(BigUint a, const BigUint& b) { return a *= b; }
  friend constexpr BigUint operator/(BigUint a, const BigUint& b) { return a /= b; }
  friend constexpr BigUint operator%(BigUint a, const BigUint& b) { return a %= b; }
  friend constexpr BigUint operator&(BigUint a, const BigUint& b) { return a &= b; }
  friend constexpr BigUint operator|(BigUint a, const BigUint& b) { return a |= b; }
  friend constexpr BigUint operator^(BigUint a, const BigUint& b) { return a ^= b; }
  friend constexpr BigUint operator<<(BigUint a, unsigned n) { return a <<= n; }
  friend constexpr BigUint operator>>(BigUint a, unsigned n) { return a >>= n; }

  // Lower-case hex, most significant digit first, without leading zeros ("0" for zero).
  std::string to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Rounds the bit length up to whole digits: 0x1ff has 9 bits and prints (9 + 3) / 4 = 3
    // digits. Zero prints none, hence the fallback below.
    for (unsigned i = (bit_length() + 3) / 4; i-- > 0;)
      out.push_back(digits[(limb_[i / 16] >> (4 * (i % 16))) & 0xF]);
    return out.empty() ? "0" : out;
  }

 private:
  // The zero initialiser is needed: several methods only OR bits into a fresh BigUint.
  std::array<std::uint64_t, Limbs> limb_{};
};

using U256 = BigUint<4>;
using U512 = BigUint<8>;

}  // namespace klov
