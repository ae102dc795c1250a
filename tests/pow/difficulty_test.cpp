#include "pow/difficulty.h"

#include <gtest/gtest.h>

#include "params/params.h"

namespace klov {
namespace {

U256 pow2_minus_1(unsigned n) { return (U256(1) << n) - U256(1); }

TEST(TargetFromBits, CanonicalFormsOnly) {
  struct Case {
    std::uint32_t bits;
    std::optional<U256> target;
  };
  const Case cases[] = {
      {0x1e3fffff, U256(0x3fffff) << 216},
      {0x2000ffff, U256(0xffff) << 232},
      {0x207fffff, U256(0x7fffff) << 232},
      {0x02008000, U256(128)},
      {0x01010000, U256(1)},
      {0x1ebfffff, std::nullopt},  // sign bit
      {0x21000001, std::nullopt},  // exponent 33
      {0x1d000000, std::nullopt},  // zero mantissa
      {0x01003456, std::nullopt},  // shifts to zero
      {0x04000001, std::nullopt},  // 256, not in its canonical form
      {0x03000080, std::nullopt},  // 128, not in its canonical form
  };
  for (const Case& c : cases) EXPECT_EQ(target_from_bits(c.bits), c.target) << std::hex << c.bits;
}

TEST(BitsFromTarget, Compacts) {
  struct Case {
    U256 target;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {pow2_minus_1(249), 0x2001ffff},
      {pow2_minus_1(255), 0x207fffff},
      {U256(1), 0x01010000},
      {U256(128), 0x02008000},  // the sign bit pushes the mantissa into a fourth byte
  };
  for (const Case& c : cases) EXPECT_EQ(bits_from_target(c.target), c.bits) << c.target.to_hex();
}

TEST(BlockWork, ExpectedHashes) {
  struct Case {
    std::uint32_t bits;
    U256 work;
  };
  const Case cases[] = {
      {0x207fffff, U256(2)}, {0x1e3fffff, U256(262144)},
      {0x1ebfffff, U256(0)}, {0x04000001, U256(0)},
      {0, U256(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(block_work(c.bits), c.work) << std::hex << c.bits;
}

struct AsertCase {
  const char* what;
  std::uint32_t parent_height;
  std::int64_t after_anchor;  // parent time minus anchor time
  std::uint32_t main_bits;
  std::uint32_t test_bits;  // 0: not listed for the test network
};

constexpr std::uint64_t kAnchor = 1797288000;

const AsertCase kAsertCases[] = {
    {"block 1", 0, 0, 0x1e3fffff, 0x2000ffff},
    {"height 1 at the anchor", 1, 0, 0x1e3fffff, 0x2000ffff},
    {"on schedule", 2, 600, 0x1e3fffff, 0x2000ffff},
    {"one half-life behind", 2, 86400 + 600, 0x1e7ffffe, 0x2001fffe},
    {"one half-life ahead", 2, 600 - 86400, 0x1e1fffff, 0x1f7fff80},
    // 599,400 s ahead of schedule, nearly seven half-lives.
    {"height 1000 at the anchor", 1000, 0, 0x1e0085ad, 0x1f0216b5},
    {"far behind", 2, 1000000000, 0x2001ffff, 0},
    {"far ahead", 2, -100000000, 0x01010000, 0},
};

TEST(AsertBits, MainNetwork) {
  const Params p = Params::main();
  for (const AsertCase& c : kAsertCases)
    EXPECT_EQ(p.asert_bits(kAnchor + c.after_anchor, kAnchor, c.parent_height), c.main_bits)
        << c.what;
}

TEST(AsertBits, TestNetwork) {
  const Params p = Params::test();
  for (const AsertCase& c : kAsertCases) {
    if (c.test_bits == 0) continue;
    EXPECT_EQ(p.asert_bits(kAnchor + c.after_anchor, kAnchor, c.parent_height), c.test_bits)
        << c.what;
  }
}

TEST(AsertBits, RegressionTestNetworkNeverRetargets) {
  const Params p = Params::regtest();
  for (const AsertCase& c : kAsertCases)
    EXPECT_EQ(p.asert_bits(kAnchor + c.after_anchor, kAnchor, c.parent_height), 0x207fffffu)
        << c.what;
}

// The shift bounds are inclusive on the computing side: exactly 256 halvings away from
// the anchor is still computed (and clamped), one more takes the early exits.
TEST(AsertBits, ShiftBoundaries) {
  const Params p = Params::main();
  const std::int64_t half_life = 86400;
  const std::uint64_t anchor = 300ull * 86400 * 2;
  auto bits_at = [&](std::int64_t lag) { return p.asert_bits(anchor + 600 + lag, anchor, 2); };
  EXPECT_EQ(bits_at(256 * half_life), 0x2001ffffu);
  EXPECT_EQ(bits_at(257 * half_life), 0x2001ffffu);
  EXPECT_EQ(bits_at(-256 * half_life), 0x01010000u);
  EXPECT_EQ(bits_at(-257 * half_life), 0x01010000u);
  // One second ahead: the exponent -65536/86400 rounds down to -1 (truncation gives 0,
  // the genesis bits), so shifts -1 with the fraction 65535 (factor 131071).
  EXPECT_EQ(bits_at(-1), 0x1e3fffdfu);
}

}  // namespace
}  // namespace klov
