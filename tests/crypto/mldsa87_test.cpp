/*
 * Holds the ML-DSA-87 code to known-answer vectors, to round trips of its own, and to the refusal
 * of damaged input. The parameterised tests share one selected kernel set: the fixture switches it
 * before a test body and puts the earlier one back afterwards, so the plain tests are not affected
 * by them. Vector tests decode hex from JSON, call either the context-taking or the internal
 * interface, and compare results as upper-case hex. The refusal tests first make a valid signature
 * or key and then damage a copy, so a refusal can be put down to the damage.
 */
#include "crypto/mldsa87.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/mldsa87_impl.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;
namespace ml = mldsa87;

// Every test runs once per kernel set; a vector run is skipped on processors without it.
class MlDsa87 : public ::testing::TestWithParam<ml::Backend> {
 protected:
  // The current set is saved before the switch because TearDown also runs after a skip; it then
  // restores a value that was really read, whether or not select_backend succeeded.
  void SetUp() override {
    saved_ = ml::active_backend();
    if (!ml::select_backend(GetParam())) GTEST_SKIP() << "kernel set not available here";
  }
  void TearDown() override { ml::select_backend(saved_); }

 private:
  ml::Backend saved_ = ml::Backend::Portable;
};

// Supplies the suffix of each generated test name. Portable leaves the switch and reaches the
// final return, so each path yields a name.
std::string backend_name(const ::testing::TestParamInfo<ml::Backend>& info) {
  switch (info.param) {
    case ml::Backend::Avx512:
      return "Avx512";
    case ml::Backend::Avx2:
      return "Avx2";
    case ml::Backend::Portable:
      break;
  }
  return "Portable";
}

INSTANTIATE_TEST_SUITE_P(Backends, MlDsa87,
                         ::testing::Values(ml::Backend::Portable, ml::Backend::Avx2,
                                           ml::Backend::Avx512),
                         backend_name);

// Results are compared with the vectors as strings, so the letter case has to match theirs. The
// cast to unsigned char keeps std::toupper within the range it is defined for.
std::string upper_hex(ByteView bytes) {
  std::string s = to_hex(bytes);
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// A wrong length is reported but does not stop the test, since a fatal assertion cannot be used in
// a function that returns a value. The copy is therefore capped at 32 bytes, and a shorter input
// leaves zeros at the end.
std::array<std::uint8_t, 32> array32(const Bytes& b) {
  std::array<std::uint8_t, 32> a{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), a.begin());
  return a;
}

// The same fill byte gives the same key pair on every run, so a failure can be reproduced.
ml::KeyPair test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return ml::keygen_internal(seed);
}

TEST_P(MlDsa87, AcvpKeyGen) {
  const auto doc = test::load_vectors("mldsa87_acvp_keygen.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto pair = ml::keygen_internal(array32(hex(t["seed"].get<std::string>())));
      EXPECT_EQ(upper_hex(pair.public_key), t["pk"].get<std::string>()) << "tcId " << t["tcId"];
      EXPECT_EQ(upper_hex(pair.signing_key.bytes()), t["sk"].get<std::string>())
          << "tcId " << t["tcId"];
      ++cases;
    }
  }
  // Without the count, a vector file with empty groups would pass without checking anything.
  EXPECT_EQ(cases, 25);
}

TEST_P(MlDsa87, AcvpSigGen) {
  const auto doc = test::load_vectors("mldsa87_acvp_siggen.json");
  // Deterministic groups share this one value from the top of the document; the other groups carry
  // an rnd in each test.
  const Bytes zero_rnd = hex(doc["deterministic_rnd"].get<std::string>());
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    const bool external = group["signatureInterface"] == "external";
    const bool deterministic = group["deterministic"].get<bool>();
    for (const auto& t : group["tests"]) {
      const auto key = ml::SigningKey::from_bytes(hex(t["sk"].get<std::string>()));
      // Fatal, because the key is dereferenced below.
      ASSERT_TRUE(key.has_value());
      const Bytes msg = hex(t["message"].get<std::string>());
      const auto rnd = array32(deterministic ? zero_rnd : hex(t["rnd"].get<std::string>()));
      const Bytes pk = hex(t["pk"].get<std::string>());
      ml::Signature sig;
      if (external) {
        const Bytes ctx = hex(t["context"].get<std::string>());
        auto r = ml::sign_with_random(*key, msg, ctx, rnd);
        ASSERT_TRUE(r.has_value());
        sig = *r;
        // Beyond matching the expected bytes, the signature must verify through the same interface
        // that made it: external with its context, internal without one.
        EXPECT_TRUE(ml::verify(pk, msg, sig, ctx));
      } else {
        sig = ml::sign_internal(*key, msg, rnd);
        EXPECT_TRUE(ml::verify_internal(pk, msg, sig));
      }
      EXPECT_EQ(upper_hex(sig), t["signature"].get<std::string>())
          << "group " << group["source_group_index"] << " tcId " << t["likely_tcId"];
      ++cases;
    }
  }
  EXPECT_EQ(cases, 60);
}

TEST_P(MlDsa87, AcvpSigVer) {
  const auto doc = test::load_vectors("mldsa87_acvp_sigver.json");
  int cases = 0, passing = 0;
  for (const auto& group : doc["testGroups"]) {
    const bool external = group["signatureInterface"] == "external";
    for (const auto& t : group["tests"]) {
      const Bytes pk = hex(t["pk"].get<std::string>());
      const Bytes msg = hex(t["message"].get<std::string>());
      const Bytes sig = hex(t["signature"].get<std::string>());
      const bool got = external ? ml::verify(pk, msg, sig, hex(t["context"].get<std::string>()))
                                : ml::verify_internal(pk, msg, sig);
      EXPECT_EQ(got, t["testPassed"].get<bool>())
          << "group " << group["source_group_index"] << " tcId " << t["likely_tcId"] << " ("
          << t["reason"].get<std::string>() << ")";
      ++cases;
      // Counts what the verifier answered, not what the vector expects. The total of 6 out of 30
      // shows that both accepted and refused signatures were exercised.
      passing += got;
    }
  }
  EXPECT_EQ(cases, 30);
  EXPECT_EQ(passing, 6);
}

TEST_P(MlDsa87, RoundTripAcrossContextSizes) {
  const auto pair = test_key(7);
  const Bytes msg = {'k', 'l', 'o', 'v'};
  // 0 and 255 are the ends of the permitted context length. In the last round the wrong context is
  // 256 bytes long, so it is over the limit as well as different.
  for (std::size_t ctx_len : {0u, 1u, 255u}) {
    const Bytes ctx(ctx_len, 0xA5);
    const auto sig = ml::sign(pair.signing_key, msg, ctx);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(ml::verify(pair.public_key, msg, *sig, ctx)) << ctx_len;
    // The context is bound: another one (or none) does not verify.
    EXPECT_FALSE(ml::verify(pair.public_key, msg, *sig, Bytes(ctx_len + 1, 0xA5))) << ctx_len;
  }
  // Hedged signing draws fresh randomness each time.
  EXPECT_NE(*ml::sign(pair.signing_key, msg, {}), *ml::sign(pair.signing_key, msg, {}));
}

TEST_P(MlDsa87, RefusesMalformedInput) {
  const auto pair = test_key(9);
  const Bytes msg(32, 0x11);
  const Bytes ctx = {'c'};
  const auto sig = *ml::sign(pair.signing_key, msg, ctx);
  const Bytes pk(pair.public_key.begin(), pair.public_key.end());
  const Bytes good(sig.begin(), sig.end());
  // Establishes that the untouched inputs verify; otherwise the refusals below would prove
  // nothing.
  ASSERT_TRUE(ml::verify(pk, msg, good, ctx));

  // Sizes.
  for (std::size_t n : {0ul, ml::kPublicKeySize - 1, ml::kPublicKeySize + 1}) {
    Bytes p = pk;
    p.resize(n);
    EXPECT_FALSE(ml::verify(p, msg, good, ctx)) << "pk size " << n;
  }
  for (std::size_t n : {0ul, ml::kSignatureSize - 1, ml::kSignatureSize + 1}) {
    Bytes s = good;
    // Cuts the signature short or pads it with a zero byte, so only the length is wrong in the
    // longer case.
    s.resize(n, 0);
    EXPECT_FALSE(ml::verify(pk, msg, s, ctx)) << "sig size " << n;
    EXPECT_FALSE(ml::verify_internal(pk, msg, s)) << "sig size " << n;
  }

  // A 256-byte context: verification is false, signing refuses.
  const Bytes long_ctx(256, 'x');
  EXPECT_FALSE(ml::verify(pk, msg, good, long_ctx));
  const auto refused = ml::sign(pair.signing_key, msg, long_ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ml::SignError::ContextTooLong);

  // One flipped bit anywhere: c~, z, the hint indexes, the hint counts, the key, the message.
  const std::size_t hint_at = 64 + 7 * 640;
  // With hint_at = 64 + 4480 = 4544, the offsets cover both ends of c~ (0 and 63), z from 64 to
  // 4543, the first and last index slots (4544 and 4618), and the first and last counts (4619 and
  // the final byte).
  for (std::size_t at : {0ul, 63ul, 64ul, 2000ul, hint_at - 1, hint_at, hint_at + 74, hint_at + 75,
                         ml::kSignatureSize - 1}) {
    Bytes s = good;
    s[at] ^= 0x01;
    EXPECT_FALSE(ml::verify(pk, msg, s, ctx)) << "sig byte " << at;
  }
  // Bytes 0 and 31 bound the 32-byte seed at the front of the key; 32 and the last byte bound the
  // packed t1 after it.
  for (std::size_t at : {0ul, 31ul, 32ul, ml::kPublicKeySize - 1}) {
    Bytes p = pk;
    p[at] ^= 0x80;
    EXPECT_FALSE(ml::verify(p, msg, good, ctx)) << "pk byte " << at;
  }
  Bytes m = msg;
  m[31] ^= 0x01;
  EXPECT_FALSE(ml::verify(pk, m, good, ctx));
}

// Hint encodings that the packer never makes: each must be refused before any arithmetic.
TEST_P(MlDsa87, RefusesMalformedHints) {
  const auto pair = test_key(3);
  const Bytes msg = {1, 2, 3};
  // Fixed randomness makes the signature the same on every run, so the padding condition below
  // cannot hold one time and fail the next.
  const std::array<std::uint8_t, 32> rnd{};
  const auto sig = *ml::sign_with_random(pair.signing_key, msg, {}, rnd);
  // The last byte is the running total of hints. Below 75, slot 74 is unused, which the "padding
  // not zero" case depends on.
  ASSERT_LT(sig[ml::kSignatureSize - 1], 75) << "needs a signature with hint padding";
  const std::size_t h = 64 + 7 * 640;
  struct Case {
    const char* what;
    void (*edit)(Bytes&, std::size_t);
  };
  // From offset at, 75 index slots are followed by 8 cumulative counts, one per polynomial. Each
  // edit breaks one rule of that layout, for example a final count of 76 where 75 is the maximum.
  const Case cases[] = {
      {"count above omega",
       [](Bytes& s, std::size_t at) { s[at + 75 + 7] = 76; }},
      {"counts decrease",
       [](Bytes& s, std::size_t at) {
         // Count 1 must take the old count 0 before that one is raised: if count 0 was 9, the pair
         // becomes 10, 9.
         s[at + 75 + 1] = s[at + 75 + 0];
         s[at + 75 + 0] = static_cast<std::uint8_t>(s[at + 75 + 0] + 1);
       }},
      {"padding not zero", [](Bytes& s, std::size_t at) { s[at + 74] = 1; }},
      {"indexes not increasing",
       [](Bytes& s, std::size_t at) {
         // Make poly 0 hold two hints in the wrong order.
         for (int i = 0; i < 8; ++i) s[at + 75 + i] = 2;
         // Counts of 2 throughout give polynomial 0 the first two slots and the others none. With
         // the remaining slots zeroed, the order 9, 4 is the only thing wrong.
         s[at + 0] = 9;
         s[at + 1] = 4;
         for (int i = 2; i < 75; ++i) s[at + i] = 0;
       }},
      {"repeated index",
       [](Bytes& s, std::size_t at) {
         // Same layout, but with 4 twice: indexes must strictly increase, so equal neighbours are
         // refused too.
         for (int i = 0; i < 8; ++i) s[at + 75 + i] = 2;
         s[at + 0] = 4;
         s[at + 1] = 4;
         for (int i = 2; i < 75; ++i) s[at + i] = 0;
       }},
  };
  for (const auto& c : cases) {
    Bytes s(sig.begin(), sig.end());
    c.edit(s, h);
    EXPECT_FALSE(ml::verify(pair.public_key, msg, s, {})) << c.what;
  }
}

TEST_P(MlDsa87, KeyGenIsAFunctionOfTheSeed) {
  const auto a = test_key(1), b = test_key(1), c = test_key(2);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_TRUE(std::equal(a.signing_key.bytes().begin(), a.signing_key.bytes().end(),
                         b.signing_key.bytes().begin()));
  EXPECT_NE(a.public_key, c.public_key);
  const auto fresh = ml::keygen();
  EXPECT_NE(fresh.public_key, a.public_key);
}

TEST(MlDsa87Key, FromBytesChecksSizeAndRange) {
  const auto pair = test_key(5);
  const Bytes sk(pair.signing_key.bytes().begin(), pair.signing_key.bytes().end());
  EXPECT_TRUE(ml::SigningKey::from_bytes(sk).has_value());
  EXPECT_FALSE(ml::SigningKey::from_bytes(ByteView(sk).first(ml::kSecretKeySize - 1)));
  Bytes longer = sk;
  longer.push_back(0);
  EXPECT_FALSE(ml::SigningKey::from_bytes(longer));
  // The first s1 coefficient as 2 - 7 = -5, outside [-2, 2].
  Bytes bad = sk;
  // The packed s1 starts after 32 + 32 + 64 = 128 bytes. Each coefficient takes three bits, so
  // setting the low three stores 7.
  bad[128] |= 0x07;
  EXPECT_FALSE(ml::SigningKey::from_bytes(bad));
  // Same for the last s2 coefficient.
  Bytes bad2 = sk;
  // s1 and s2 hold 7 + 8 = 15 polynomials of 96 bytes, so this is byte 1567, whose top three bits
  // are the last coefficient.
  bad2[128 + 15 * 96 - 1] |= 0xE0;
  EXPECT_FALSE(ml::SigningKey::from_bytes(bad2));
}

TEST(MlDsa87Key, MoveLeavesTheSourceWiped) {
  auto pair = test_key(6);
  ml::SigningKey moved = std::move(pair.signing_key);
  // Reading the moved-from key is intended here: its bytes must be zero, while the new owner's
  // must not be.
  const auto old = pair.signing_key.bytes();
  EXPECT_TRUE(std::all_of(old.begin(), old.end(), [](std::uint8_t b) { return b == 0; }));
  const auto now = moved.bytes();
  EXPECT_FALSE(std::all_of(now.begin(), now.end(), [](std::uint8_t b) { return b == 0; }));
}

// The branch-free Decompose and UseHint against their definitions (Alg. 36, 40), for
// every value mod q.
TEST(MlDsa87Arithmetic, DecomposeAndUseHintMatchDefinitions) {
  using namespace mldsa87::detail;
  // Counted rather than asserted per value, so a broken function gives one failure instead of
  // millions.
  int mismatches = 0;
  for (std::int32_t a = 0; a < Q; ++a) {
    // Centres the remainder: a = 300000 exceeds GAMMA2 = 261888, so r0 = 300000 - 523776 = -223776
    // and r1 = 1.
    std::int32_t r0 = a % (2 * GAMMA2);
    if (r0 > GAMMA2) r0 -= 2 * GAMMA2;
    std::int32_t r1;
    // At the top of the range r1 would be 16, outside 0..15, so it wraps to 0 and r0 drops by one:
    // a = Q - 1 gives r1 = 0, r0 = -1.
    if (a - r0 == Q - 1) {
      r1 = 0;
      --r0;
    } else {
      r1 = (a - r0) / (2 * GAMMA2);
    }
    // A set hint moves r1 one step towards the sign of r0, modulo 16. Adding 15 steps down without
    // going negative: r1 = 0 becomes 15.
    const std::int32_t up = r0 > 0 ? (r1 + 1) % 16 : (r1 + 15) % 16;
    if (high_bits(a) != r1 || low_bits(a) != r0 || use_hint(a, 0) != r1 || use_hint(a, 1) != up)
      ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace klov
