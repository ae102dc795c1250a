/*
 * Checks the wide integers against the compiler's 128-bit type on random values, then at the edges
 * which that type cannot reach: wrapping at 256 bits, shifts by the full width and the 512-bit
 * product.
 */
#include "types/u256.h"

#include <gtest/gtest.h>

#include <random>

namespace klov {
namespace {

TEST(U256, ArithmeticAgainstNative128) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // The shift gives divisors of many lengths, and adding 1 keeps them from being zero. Sums,
    // differences and products may leave 128 bits, so only the low halves are compared.
    u128 a = u128(rng()) << 64 | rng(), b = u128(rng() >> (rng() % 64)) + 1;
    U256 A = U256::from_le_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(&a), 16));
    U256 B = U256::from_le_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(&b), 16));
    auto low128 = [](const U256& v) { return u128(v.limb(1)) << 64 | v.limb(0); };
    EXPECT_EQ(low128(A / B), a / b);
    EXPECT_EQ(low128(A % B), a % b);
    EXPECT_EQ(low128(A - B), a - b);
    EXPECT_EQ(low128(A + B), a + b);
    EXPECT_EQ(low128(A * B), a * b);
    unsigned s = static_cast<unsigned>(rng() % 128);
    EXPECT_EQ(low128(A >> s), a >> s);
    EXPECT_EQ((A < B), (a < b));
  }
}

TEST(U256, WrapsAndShifts) {
  U256 max = ~U256(0);
  EXPECT_EQ(max + U256(1), U256(0));
  EXPECT_EQ(U256(0) - U256(1), max);
  EXPECT_EQ((U256(1) << 255).bit_length(), 256u);
  EXPECT_EQ(U256(1) << 256, U256(0));
  EXPECT_EQ(max >> 255, U256(1));
  // 249 one bits are one bit and 62 full hex digits; no leading zeros are written.
  EXPECT_EQ(((U256(1) << 249) - U256(1)).to_hex(), std::string(62, 'f').insert(0, "1"));
  EXPECT_EQ(U256(0).to_hex(), "0");
  U512 wide = U512::from(max) * U512::from(max);
  EXPECT_EQ(wide.bit_length(), 512u);
  EXPECT_EQ(U256::from(wide), U256(1));  // (2^256-1)^2 mod 2^256
}

TEST(U256, LittleEndianBytes) {
  std::array<std::uint8_t, 32> b{};
  b[0] = 0x01;
  // The top bit of byte 31 is bit 31 * 8 + 7 = 255.
  b[31] = 0x80;
  U256 v = U256::from_le_bytes(b);
  EXPECT_EQ(v.low_u64(), 1u);
  EXPECT_TRUE(v.bit(255));
  EXPECT_EQ(v.to_le_bytes(), b);
}

}  // namespace
}  // namespace klov
