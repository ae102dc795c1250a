/*
 * Checks Argon2id tags against published vectors and against libargon2, and checks which costs and
 * inputs are refused. An instance is created for fixed costs and can then hash repeatedly, with
 * the size of the output buffer setting the tag length. The parameterized tests run once for the
 * portable path and once for AVX2; both are held to the same outside answers and so to each other.
 * The last test is not parameterized and leaves the choice of path to create.
 */
#include "crypto/argon2id.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace klov {
namespace {

using test::hex;

// Every test runs on both code paths; the AVX2 one only where the processor has it.
class Argon2idPaths : public ::testing::TestWithParam<Argon2Impl> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so make does not ask for AVX2 on a
    // processor without it, and the run shows a skip instead of a failure.
    if (GetParam() == Argon2Impl::Avx2 && !Argon2id::cpu_has_avx2())
      GTEST_SKIP() << "no AVX2 on this processor";
  }
  // Throws for want of an ASSERT that can return a value; the message carries the reason create
  // gave.
  Argon2id make(const Argon2Config& config) {
    auto a = Argon2id::create(config, GetParam());
    if (!a) throw std::runtime_error(std::string(argon2_error_message(a.error())));
    return std::move(*a);
  }
};

INSTANTIATE_TEST_SUITE_P(Impl, Argon2idPaths,
                         ::testing::Values(Argon2Impl::Portable, Argon2Impl::Avx2),
                         [](const auto& param_info) {
                           // Names the two instances, so a failure reads as .../Avx2 and not
                           // .../1. gtest needs these names to be unique and free of spaces.
                           return param_info.param == Argon2Impl::Portable ? "Portable" : "Avx2";
                         });

TEST_P(Argon2idPaths, PublishedVectors) {
  auto doc = test::load_vectors("argon2id_v13.json");
  int cases = 0;
  for (const auto& group : doc["groups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(group["name"].get<std::string>() + " m=" + std::to_string(int(t["m_cost_kib"])) +
                   " t=" + std::to_string(int(t["t_cost"])) +
                   " p=" + std::to_string(int(t["lanes"])));
      // 19 is 0x13, the same version as ARGON2_VERSION_13 in the comparison below; another version
      // would give other tags.
      ASSERT_EQ(t["version"], 19);
      // The order is memory, lanes, passes, unlike the m, t, p order of the trace above. Swapping
      // the last two would still compile.
      Argon2id a = make({t["m_cost_kib"], t["lanes"], t["t_cost"]});
      const Bytes password = hex(t["password"].get<std::string>());
      const Bytes salt = hex(t["salt"].get<std::string>());
      const Bytes secret = hex(t["secret"].get<std::string>());
      const Bytes ad = hex(t["ad"].get<std::string>());
      Bytes tag(t["tag_length"].get<std::size_t>());
      ASSERT_TRUE(a.hash({password, salt, secret, ad}, tag));
      EXPECT_EQ(to_hex(tag), t["tag"].get<std::string>());
      ++cases;
    }
  }
  // Without this count a vector file with empty groups would pass, as the loops would check
  // nothing.
  EXPECT_EQ(cases, 10);
}

// Debian's libargon2 as the oracle, on random inputs: uneven memory sizes, 1-4 lanes,
// 1-3 passes, optional secret and associated data, tags around H''s 64-byte switch.
TEST_P(Argon2idPaths, AgreesWithReferenceLibrary) {
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated. Adding or
  // moving a draw changes all the inputs after it.
  std::mt19937_64 rng(0x6b6c6f76);
  auto random_bytes = [&](std::size_t lo, std::size_t hi) {
    // Both ends are included: for 8 and 40 the remainder is 0 to 32 and the length 8 to 40.
    Bytes b(lo + rng() % (hi - lo + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const std::size_t tag_lengths[] = {4, 16, 32, 63, 64, 65, 96, 100, 128, 200};
  for (int round = 0; round < 36; ++round) {
    const auto lanes = static_cast<std::uint32_t>(1 + rng() % 4);
    const auto passes = static_cast<std::uint32_t>(1 + rng() % 3);
    // Starts at the minimum of 8 per lane: three lanes give 24 to 323. Most such sizes are not a
    // multiple of 4 * lanes, so the rounding down is tested as well.
    const auto memory = static_cast<std::uint32_t>(8 * lanes + rng() % 300);
    Argon2id a = make({memory, lanes, passes});
    // Two hashes per instance: the second runs on memory that still holds the first.
    for (int again = 0; again < 2; ++again) {
      Bytes password = random_bytes(0, 200);
      Bytes salt = random_bytes(8, 40);
      Bytes secret = rng() % 2 ? random_bytes(1, 32) : Bytes{};
      Bytes ad = rng() % 2 ? random_bytes(1, 40) : Bytes{};
      Bytes tag(tag_lengths[rng() % std::size(tag_lengths)]);
      SCOPED_TRACE("m=" + std::to_string(memory) + " t=" + std::to_string(passes) +
                   " p=" + std::to_string(lanes) + " tag=" + std::to_string(tag.size()));
      ASSERT_TRUE(a.hash({password, salt, secret, ad}, tag));

      Bytes expected(tag.size());
      // Zeroing leaves the allocator callbacks null and the flags at 0, so the library uses its
      // own allocation and does not clear the password or secret buffers it is given.
      argon2_context ctx{};
      ctx.out = expected.data();
      ctx.outlen = static_cast<std::uint32_t>(expected.size());
      ctx.pwd = password.data();
      ctx.pwdlen = static_cast<std::uint32_t>(password.size());
      ctx.salt = salt.data();
      ctx.saltlen = static_cast<std::uint32_t>(salt.size());
      ctx.secret = secret.data();
      ctx.secretlen = static_cast<std::uint32_t>(secret.size());
      ctx.ad = ad.data();
      ctx.adlen = static_cast<std::uint32_t>(ad.size());
      ctx.t_cost = passes;
      ctx.m_cost = memory;
      ctx.lanes = lanes;
      // Threads only spread the work and do not affect the tag; lanes do, and must match the
      // instance.
      ctx.threads = 1;
      ctx.version = ARGON2_VERSION_13;
      ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
      EXPECT_EQ(to_hex(tag), to_hex(expected));
    }
  }
}

// The passphrase path gives the same tag and leaves an instance that still hashes right.
TEST_P(Argon2idPaths, SecretHashMatchesAndWipeKeepsInstanceUsable) {
  Argon2id a = make({64, 1, 2});
  const Bytes salt(16, 7);
  Bytes plain(32), wiped(32), after(32);
  ASSERT_TRUE(a.hash({as_bytes("passphrase"), salt}, plain));
  // secret and ad are left out of the braces in both calls and are therefore empty, so the two
  // tags can differ only through the path taken.
  ASSERT_TRUE(a.hash_secret({as_bytes("passphrase"), salt}, wiped));
  EXPECT_EQ(plain, wiped);
  // Wiping must not take away anything a later hash relies on: the third tag has to equal the
  // first.
  a.wipe();
  ASSERT_TRUE(a.hash({as_bytes("passphrase"), salt}, after));
  EXPECT_EQ(plain, after);
}

TEST(Argon2id, RefusesBadCostsAndInputs) {
  struct Case {
    Argon2Config config;
    Argon2Error error;
  };
  // Each row breaks one rule. 1 << 24 lanes is one above Argon2's maximum, and 1 << 30 of memory
  // is well over the 1 << 27 those lanes would need, so memory cannot be to blame. Four lanes need
  // 32, so 31 just misses.
  const Case bad_configs[] = {
      {{64, 0, 1}, Argon2Error::BadLanes},  {{1u << 30, 1u << 24, 1}, Argon2Error::BadLanes},
      {{64, 1, 0}, Argon2Error::BadPasses}, {{7, 1, 1}, Argon2Error::BadMemory},
      {{31, 4, 1}, Argon2Error::BadMemory},
  };
  for (const Case& c : bad_configs) {
    auto a = Argon2id::create(c.config);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), c.error);
  }
  // The smallest memory that passes, 8 for one lane and 32 for four, next to the 7 and 31 refused
  // above.
  ASSERT_TRUE(Argon2id::create({8, 1, 1}).has_value());
  ASSERT_TRUE(Argon2id::create({32, 4, 1}).has_value());

  auto a = Argon2id::create({8, 1, 1});
  ASSERT_TRUE(a.has_value());
  const Bytes salt8(8), salt7(7);
  Bytes tag4(4), tag3(3);
  // An empty password is valid. An 8-byte salt and a 4-byte tag are the shortest accepted, and the
  // next two lines take one byte off each in turn, so each error has a single cause.
  EXPECT_TRUE(a->hash({{}, salt8}, tag4));
  EXPECT_EQ(a->hash({{}, salt7}, tag4).error(), Argon2Error::BadSalt);
  EXPECT_EQ(a->hash({{}, salt8}, tag3).error(), Argon2Error::BadTag);
}

}  // namespace
}  // namespace klov
