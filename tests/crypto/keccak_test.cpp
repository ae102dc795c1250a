/*
 * Tests the Keccak permutation and the SHAKE functions built on it. Fixed answers anchor the
 * portable permutation and short digests, OpenSSL supplies the expected output for longer
 * messages, and the portable permutation then serves as the reference for the vector kernels.
 * Random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/keccak_kernel.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// OpenSSL's SHAKE, an independent implementation, as the oracle for long inputs.
Bytes openssl_shake(int bits, ByteView in, std::size_t out_len) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
  // failed call therefore still reaches the free below.
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, bits == 128 ? EVP_shake128() : EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, PermutationOfZeroState) {
  // Runs the dispatching entry point as well as the portable code, since the dispatcher may choose
  // another kernel. Only the first two of the 25 words are compared.
  for (auto* permute : {&keccak_f1600, &keccak_f1600_portable}) {
    std::uint64_t s[25] = {};
    permute(s);
    EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ull);
    EXPECT_EQ(s[1], 0x84D5CCF933C0478Aull);
  }
}

TEST(Shake, KnownAnswers) {
  struct Case {
    int bits;
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {128, "", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {256, "",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {128, "abc", "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {256, "abc", "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"},
  };
  for (const auto& c : cases) {
    // The expected text sets the output length: 64 bytes for the empty SHAKE256 case, 32 for the
    // others.
    const Bytes want = hex(c.expected);
    Bytes got(want.size());
    if (c.bits == 128)
      shake128(as_bytes(c.input), got);
    else
      shake256(as_bytes(c.input), got);
    EXPECT_EQ(to_hex(got), c.expected) << c.bits << " '" << c.input << "'";
  }
}

// Absorbing and squeezing in uneven pieces that straddle block edges gives the one-shot
// output, and both agree with OpenSSL.
template <class Sponge>
void check_split(int bits) {
  const std::size_t rate = Sponge::kRate;
  // Lengths sit on and beside the block edge, where padding either fits in the current block or
  // needs another one.
  const std::size_t lengths[] = {0, 1, rate - 1, rate, rate + 1, 2 * rate, 3 * rate + 17, 5000};
  const std::size_t pieces[] = {1, 7, rate - 1, rate, rate + 1, 3};
  for (std::size_t len : lengths) {
    const Bytes msg = pattern(len, std::uint32_t(len));
    const std::size_t out_len = 3 * rate + 5;
    const Bytes want = openssl_shake(bits, msg, out_len);

    Bytes one(out_len);
    if (bits == 128)
      shake128(msg, one);
    else
      shake256(msg, one);
    EXPECT_EQ(one, want) << "one-shot, length " << len;

    // With length 0 the absorb loop never runs, so squeezing starts on an untouched sponge.
    Sponge h;
    std::size_t at = 0, k = 0;
    while (at < len) {
      const std::size_t n = std::min(pieces[k++ % std::size(pieces)], len - at);
      h.absorb(ByteView(msg).subspan(at, n));
      at += n;
    }
    Bytes split(out_len);
    at = 0;
    k = 0;
    while (at < out_len) {
      // Starting at the third piece makes the reads rate - 1, rate, rate + 1, 3, 1 and a final 1
      // clipped from 7, which add up to 3 * rate + 5. The first stops a byte short of a block
      // edge, the second crosses it and the third ends exactly on one.
      const std::size_t n = std::min(pieces[(k++ + 2) % std::size(pieces)], out_len - at);
      h.squeeze(std::span(split).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(split, want) << "split, length " << len;
  }
}

TEST(Shake, SplitAbsorbAndSqueezeMatchOneShot) {
  check_split<Shake128>(128);
  check_split<Shake256>(256);
}

// The sponge has already switched to squeezing, so reset() must clear both the state and that
// phase to give the plain digest of "abc".
TEST(Shake, ResetStartsAgain) {
  Shake256 h;
  h.absorb(as_bytes("something else"));
  Bytes junk(10);
  h.squeeze(junk);
  h.reset();
  h.absorb(as_bytes("abc"));
  Bytes out(32);
  h.squeeze(out);
  EXPECT_EQ(to_hex(out), "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739");
}

// Every kernel this processor can run, against the portable permutation of each
// instance, on random states and on the all-zero and all-one ones.
TEST(Keccak, EveryKernelMatchesThePortablePermutation) {
  struct Kernel {
    const char* name;
    bool available;
    int ways;
    void (*run)(std::uint64_t*);
  };
  // A kernel's address may be listed on any processor, but calling it without the instructions
  // would crash, hence the available flag.
  const Kernel kernels[] = {
      {"x1 portable", true, 1, &keccak_f1600_portable},
      {"x1 avx512", keccak_has_avx512(), 1, &keccak_detail::permute_single_avx512},
      {"x1 dispatched", true, 1, &keccak_f1600},
      {"x4 portable", true, 4, &keccak_f1600_x4_portable},
      {"x4 avx2", keccak_x4_has_avx2(), 4, &keccak_detail::permute_x4_avx2},
      {"x4 avx512", keccak_has_avx512(), 4, &keccak_detail::permute_x4_avx512},
      {"x4 dispatched", true, 4, &keccak_f1600_x4},
      {"x8 portable", true, 8, &keccak_f1600_x8_portable},
      {"x8 avx512", keccak_has_avx512(), 8, &keccak_detail::permute_x8_avx512},
      {"x8 dispatched", true, 8, &keccak_f1600_x8},
  };
  std::mt19937_64 rng(42);
  for (int trial = 0; trial < 50; ++trial) {
    // Room for the widest case, 8 states of 25 words. Narrower kernels use only the front part.
    std::uint64_t lanes[200];
    for (auto& v : lanes) v = trial == 0 ? 0 : trial == 1 ? ~std::uint64_t(0) : rng();
    for (const auto& k : kernels) {
      if (!k.available) continue;
      std::uint64_t want[200], got[200];
      // Kernels permute in place, so each one starts from its own copy of the input.
      std::copy(lanes, lanes + 25 * k.ways, got);
      for (int j = 0; j < k.ways; ++j) {
        std::uint64_t one[25];
        // States are interleaved: word i of state j sits at ways * i + j, so with 4 ways word 2 of
        // state 3 is at 11. Each state is gathered, permuted alone and scattered back to build the
        // expected result.
        for (int i = 0; i < 25; ++i) one[i] = lanes[k.ways * i + j];
        keccak_f1600_portable(one);
        for (int i = 0; i < 25; ++i) want[k.ways * i + j] = one[i];
      }
      k.run(got);
      ASSERT_TRUE(std::equal(want, want + 25 * k.ways, got)) << k.name << ", trial " << trial;
    }
  }
}

}  // namespace
}  // namespace klov
