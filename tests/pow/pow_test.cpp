#include "pow/pow.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <vector>

#include "params/params.h"
#include "pow/difficulty.h"
#include "test_util.h"

namespace klov {
namespace {

BlockHeader sample_header(std::uint64_t nonce) {
  BlockHeader h;
  h.version = 0x20000000;
  for (std::size_t i = 0; i < 32; ++i) {
    h.previous.bytes[i] = static_cast<std::uint8_t>(i);
    h.merkle_root.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  h.time = 1797288000;
  h.bits = 0x207fffff;
  h.nonce = nonce;
  return h;
}

Hash32 reference_hash(std::uint32_t kib, const BlockHeader& header) {
  const HeaderBytes encoded = header.encode();
  Hash32 out;
  EXPECT_EQ(argon2id_hash_raw(1, kib, 1, encoded.data(), encoded.size(), kPowSalt.data(),
                              kPowSalt.size(), out.data(), out.size()),
            ARGON2_OK);
  return out;
}

// One context per memory size and code path, reused across headers as the miner does:
// every hash runs on memory that still holds the previous one.
TEST(PowHash, MatchesReferenceArgon2id) {
  std::vector<Argon2Impl> impls = {Argon2Impl::Portable};
  if (Argon2id::cpu_has_avx2()) impls.push_back(Argon2Impl::Avx2);
  for (std::uint32_t kib : {64u, 16384u}) {
    for (Argon2Impl impl : impls) {
      PowContext ctx = PowContext::create(kib, impl);
      EXPECT_EQ(ctx.argon2_kib(), kib);
      for (std::uint64_t nonce : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
        const BlockHeader h = sample_header(nonce);
        EXPECT_EQ(pow_hash(ctx, h), reference_hash(kib, h))
            << kib << " KiB, nonce " << nonce << (ctx.uses_avx2() ? " avx2" : " portable");
      }
    }
  }
}

TEST(PowContextDeathTest, BelowEightKibIsFatal) {
  Params p = Params::regtest();
  p.argon2_kib = 7;
  EXPECT_DEATH(PowContext::create(p), "below the 8 KiB minimum");
  p.argon2_kib = 8;
  EXPECT_EQ(PowContext::create(p).argon2_kib(), 8u);
}

TEST(CheckPow, InvalidOrTooEasyBitsFailWithoutHashing) {
  const Params main = Params::main();
  PowPool pool;
  struct Case {
    const char* what;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"sign bit", 0x1ebfffff},
      {"non-canonical", 0x04000001},
      {"zero", 0},
      {"above the limit 2^249 - 1", 0x2002ffff},
      {"the regression-test limit", 0x207fffff},
  };
  for (const Case& c : cases) {
    BlockHeader h = sample_header(0);
    h.bits = c.bits;
    EXPECT_FALSE(check_pow(main, pool, h)) << c.what;
  }
  // No context was ever needed, so none was made.
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(CheckPow, ComparesHashWithTarget) {
  const Params regtest = Params::regtest();
  const U256 target = *target_from_bits(0x207fffff);
  PowPool pool;
  PowContext ctx = PowContext::create(regtest);
  // About half of all hashes meet 2^255 - 1: find one of each kind.
  bool seen_pass = false, seen_fail = false;
  for (std::uint64_t nonce = 0; nonce < 64 && !(seen_pass && seen_fail); ++nonce) {
    const BlockHeader h = sample_header(nonce);
    const bool meets = U256::from_le_bytes(pow_hash(ctx, h).view()) <= target;
    EXPECT_EQ(check_pow(regtest, pool, h), meets) << nonce;
    (meets ? seen_pass : seen_fail) = true;
  }
  EXPECT_TRUE(seen_pass && seen_fail);
  // Every check borrowed the one pooled context and gave it back.
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(PowPool, KeepsAtMost32AndMatchesMemorySize) {
  const Params regtest = Params::regtest();
  PowPool pool;
  std::vector<PowContext> taken;
  for (int i = 0; i < 33; ++i) taken.push_back(pool.take(regtest));
  EXPECT_EQ(pool.idle(), 0u);
  for (PowContext& ctx : taken) pool.give_back(std::move(ctx));
  EXPECT_EQ(pool.idle(), PowPool::kMaxIdle);  // the 33rd was released

  // A context of another memory size is never handed out.
  Params other = regtest;
  other.argon2_kib = 128;
  EXPECT_EQ(pool.take(other).argon2_kib(), 128u);
  EXPECT_EQ(pool.idle(), PowPool::kMaxIdle - 1);
  EXPECT_EQ(pool.take(regtest).argon2_kib(), 64u);
}

}  // namespace
}  // namespace klov
