// Each vector kernel set against the portable one: the kernels one by one on random and
// boundary inputs, then whole keys, signatures and verdicts through the public interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/mldsa87.h"
#include "crypto/mldsa87_backend.h"

namespace klov {
namespace {

namespace ml = mldsa87;
using ml::detail::Kernels;
using ml::detail::Poly;

constexpr std::int32_t kQ = 8380417;

struct VectorSet {
  const char* name;
  ml::Backend backend;
  const ml::detail::Backend& (*table)();
};

const VectorSet kVectorSets[] = {
    {"avx2", ml::Backend::Avx2, &ml::detail::avx2_backend},
    {"avx512", ml::Backend::Avx512, &ml::detail::avx512_backend},
};

const Kernels& portable() { return ml::detail::portable_backend().kernels; }

// Calls f(name, kernels) for every vector set this processor runs; fails if none does, so a
// machine that should test them cannot skip them silently.
template <class F>
void for_each_vector_set(F f) {
  int ran = 0;
  for (const auto& v : kVectorSets) {
    if (!ml::backend_available(v.backend)) continue;
    ++ran;
    f(std::string(v.name), v.table().kernels);
  }
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_GT(ran, 0);
  }
}

// Coefficients drawn from [lo, hi], with the bounds themselves and their neighbours mixed in.
Poly random_poly(std::mt19937& rng, std::int32_t lo, std::int32_t hi) {
  std::uniform_int_distribution<std::int32_t> any(lo, hi);
  std::uniform_int_distribution<int> pick(0, 7);
  Poly p;
  for (auto& c : p.c) {
    switch (pick(rng)) {
      case 0: c = lo; break;
      case 1: c = hi; break;
      case 2: c = std::min(lo + 1, hi); break;
      case 3: c = 0; break;
      default: c = any(rng);
    }
  }
  return p;
}

// Polynomials with every coefficient at one bound, then random ones.
std::vector<Poly> polys(std::mt19937& rng, std::int32_t lo, std::int32_t hi, int count) {
  std::vector<Poly> out;
  for (std::int32_t v : {lo, hi, std::int32_t(0)}) {
    Poly p;
    std::fill(std::begin(p.c), std::end(p.c), v);
    out.push_back(p);
  }
  Poly alternating;
  for (int i = 0; i < 256; ++i) alternating.c[i] = i % 2 ? lo : hi;
  out.push_back(alternating);
  for (int i = 0; i < count; ++i) out.push_back(random_poly(rng, lo, hi));
  return out;
}

bool same(const Poly& a, const Poly& b) { return std::equal(a.c, a.c + 256, b.c); }

TEST(MlDsa87Kernels, TransformsMatchPortable) {
  std::mt19937 rng(1);
  struct Range {
    std::int32_t lo, hi;
  };
  // The forward transform's inputs (z, s, t1 * 2^13, c and the widest it allows) and the
  // inverse's (products, dot products and the widest it allows).
  const Range forward[] = {{-(1 << 19) + 1, 1 << 19}, {-2, 2}, {0, 1023 << 13}, {-1, 1},
                           {-kQ + 1, kQ - 1}, {-(1 << 30) + 1, (1 << 30) - 1}};
  constexpr std::int32_t kInverseMax = std::int32_t((std::int64_t(1) << 31) - (1 << 22) - 1);
  const Range inverse[] = {{-kQ + 1, kQ - 1}, {-kInverseMax, kInverseMax}};
  for_each_vector_set([&](const std::string& name, const Kernels& k) {
    for (const auto& r : forward) {
      for (const Poly& in : polys(rng, r.lo, r.hi, 200)) {
        Poly want = in, got = in;
        portable().ntt(want);
        k.ntt(got);
        ASSERT_TRUE(same(want, got)) << name << " ntt, range " << r.lo << ".." << r.hi;
      }
    }
    for (const auto& r : inverse) {
      for (const Poly& in : polys(rng, r.lo, r.hi, 200)) {
        Poly want = in, got = in;
        portable().invntt(want);
        k.invntt(got);
        ASSERT_TRUE(same(want, got)) << name << " invntt, range " << r.lo << ".." << r.hi;
      }
    }
  });
}

TEST(MlDsa87Kernels, ProductsMatchPortable) {
  std::mt19937 rng(2);
  const std::int32_t small = kQ - 1, wide = 9 * kQ - 1;  // |a| < q, |b| < 9q
  for_each_vector_set([&](const std::string& name, const Kernels& k) {
    const auto as = polys(rng, -small, small, 100);
    const auto bs = polys(rng, -wide, wide, 100);
    for (std::size_t i = 0; i < as.size(); ++i) {
      const Poly& a = as[i];
      const Poly& b = bs[(i * 7) % bs.size()];
      Poly want, got;
      portable().pointwise(want, a, b);
      k.pointwise(got, a, b);
      ASSERT_TRUE(same(want, got)) << name << " pointwise " << i;
      portable().pointwise(want, b, b);
      k.pointwise(got, b, b);
      ASSERT_TRUE(same(want, got)) << name << " pointwise of wide inputs " << i;
    }
    for (std::size_t i = 0; i + 7 <= as.size(); ++i) {
      Poly want, got;
      portable().dot(want, &as[i], &bs[i]);
      k.dot(got, &as[i], &bs[i]);
      ASSERT_TRUE(same(want, got)) << name << " dot " << i;
    }
  });
}

// Candidates at q - 1, q and 2^23 - 1, with and without the ignored top bit, among random
// bytes; every length and starting count, so each loop's last step and the scalar tail run.
TEST(MlDsa87Kernels, UniformSamplerMatchesPortable) {
  std::mt19937 rng(3);
  const std::uint32_t edges[] = {kQ - 1, kQ, kQ + 1, (1u << 23) - 1, 0, 1u << 23, (1u << 24) - 1};
  for_each_vector_set([&](const std::string& name, const Kernels& k) {
    for (int trial = 0; trial < 3000; ++trial) {
      std::vector<std::uint8_t> buf(3 * (rng() % 290) + rng() % 3);
      const int edge_share = trial % 4;  // 0: none, 3: three candidates in four
      for (std::size_t pos = 0; pos + 3 <= buf.size(); pos += 3) {
        const std::uint32_t v =
            int(rng() % 4) < edge_share ? edges[rng() % std::size(edges)] : std::uint32_t(rng());
        buf[pos] = std::uint8_t(v);
        buf[pos + 1] = std::uint8_t(v >> 8);
        buf[pos + 2] = std::uint8_t(v >> 16);
      }
      if (buf.size() % 3) buf.back() = std::uint8_t(rng());
      const unsigned start = trial % 5 == 0 ? 0 : unsigned(rng() % 257);
      Poly want, got;
      for (int i = 0; i < 256; ++i) want.c[i] = got.c[i] = std::int32_t(rng() % kQ);
      const unsigned n_want = portable().rej_uniform(want.c, start, buf.data(), buf.size());
      const unsigned n_got = k.rej_uniform(got.c, start, buf.data(), buf.size());
      ASSERT_EQ(n_want, n_got) << name << ", trial " << trial;
      ASSERT_TRUE(std::equal(want.c, want.c + n_want, got.c)) << name << ", trial " << trial;
    }
  });
}

// All-zero and all-one encodings (the ends of each coefficient's range), single bits at
// every position, then random bytes.
TEST(MlDsa87Kernels, DecodersMatchPortable) {
  std::mt19937 rng(6);
  std::vector<std::vector<std::uint8_t>> inputs;
  inputs.push_back(std::vector<std::uint8_t>(640, 0x00));
  inputs.push_back(std::vector<std::uint8_t>(640, 0xFF));
  for (int bit = 0; bit < 8 * 40; ++bit) {
    std::vector<std::uint8_t> one(640, 0);
    one[bit / 8 + 40 * (bit % 16)] = std::uint8_t(1u << (bit % 8));
    inputs.push_back(one);
  }
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> r(640);
    for (auto& b : r) b = std::uint8_t(rng());
    inputs.push_back(r);
  }
  for_each_vector_set([&](const std::string& name, const Kernels& k) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      Poly want, got;
      portable().unpack_t1(want, inputs[i].data());
      k.unpack_t1(got, inputs[i].data());
      ASSERT_TRUE(same(want, got)) << name << " t1, input " << i;
      portable().unpack_z(want, inputs[i].data());
      k.unpack_z(got, inputs[i].data());
      ASSERT_TRUE(same(want, got)) << name << " z, input " << i;
    }
  });
}

TEST(MlDsa87Kernels, ExpansionsMatchPortable) {
  std::mt19937 rng(4);
  for_each_vector_set([&](const std::string& name, const Kernels& k) {
    for (int trial = 0; trial < 20; ++trial) {
      std::array<std::uint8_t, 64> seed;
      for (auto& b : seed) b = trial == 0 ? 0 : trial == 1 ? 0xFF : std::uint8_t(rng());
      std::vector<Poly> want(56), got(56);
      portable().expand_a(want.data(), seed.data());
      k.expand_a(got.data(), seed.data());
      for (int i = 0; i < 56; ++i) ASSERT_TRUE(same(want[i], got[i])) << name << " A " << i;

      std::vector<std::uint8_t> pk(2592);
      for (auto& b : pk) b = trial == 0 ? 0 : std::uint8_t(rng());
      std::array<std::uint8_t, 64> tr_want, tr_got;
      portable().expand_a_and_tr(want.data(), pk.data(), tr_want.data());
      k.expand_a_and_tr(got.data(), pk.data(), tr_got.data());
      EXPECT_EQ(tr_want, tr_got) << name;
      for (int i = 0; i < 56; ++i) ASSERT_TRUE(same(want[i], got[i])) << name << " A of pk " << i;

      std::vector<Poly> s_want(15), s_got(15);
      portable().expand_s(s_want.data(), s_want.data() + 7, seed.data());
      k.expand_s(s_got.data(), s_got.data() + 7, seed.data());
      for (int i = 0; i < 15; ++i) ASSERT_TRUE(same(s_want[i], s_got[i])) << name << " s " << i;

      // kappa near the top of its 16-bit counter too.
      const std::uint32_t kappa = trial == 2 ? 65535 - 6 : std::uint32_t(7 * (rng() % 800));
      std::vector<Poly> y_want(7), y_got(7);
      portable().expand_mask(y_want.data(), seed.data(), kappa);
      k.expand_mask(y_got.data(), seed.data(), kappa);
      for (int i = 0; i < 7; ++i) ASSERT_TRUE(same(y_want[i], y_got[i])) << name << " y " << i;
    }
  });
}

// Restores the kernel set that was active before the test.
class BackendGuard {
 public:
  BackendGuard() : saved_(ml::active_backend()) {}
  ~BackendGuard() { ml::select_backend(saved_); }

 private:
  ml::Backend saved_;
};

// Keys, signatures and verdicts of every available set are the portable set's, including
// refusals of signatures with one bit changed anywhere (c~, z, the hints).
TEST(MlDsa87Kernels, SchemesAgreeWithPortable) {
  BackendGuard guard;
  std::mt19937 rng(5);
  std::vector<ml::Backend> sets = {ml::Backend::Portable};
  for (const auto& v : kVectorSets)
    if (ml::backend_available(v.backend)) sets.push_back(v.backend);
  for (int trial = 0; trial < 8; ++trial) {
    std::array<std::uint8_t, 32> seed, rnd;
    for (auto& b : seed) b = std::uint8_t(rng());
    for (auto& b : rnd) b = trial % 2 ? std::uint8_t(rng()) : 0;
    std::vector<std::uint8_t> msg(rng() % 300);
    for (auto& b : msg) b = std::uint8_t(rng());

    ml::select_backend(ml::Backend::Portable);
    const auto pair = ml::keygen_internal(seed);
    const auto sig = *ml::sign_with_random(pair.signing_key, msg, {}, rnd);
    std::vector<ml::Signature> altered;
    for (int i = 0; i < 12; ++i) {
      ml::Signature bad = sig;
      const std::size_t at = i < 4 ? rng() % 64 : i < 10 ? 64 + rng() % (7 * 640) : 64 + 7 * 640 + rng() % 83;
      bad[at] ^= std::uint8_t(1u << (rng() % 8));
      altered.push_back(bad);
    }
    std::vector<bool> verdicts;
    for (const auto& bad : altered) {
      verdicts.push_back(ml::verify(pair.public_key, msg, bad, {}));
      EXPECT_FALSE(verdicts.back());
    }

    for (ml::Backend b : sets) {
      ASSERT_TRUE(ml::select_backend(b));
      const auto other = ml::keygen_internal(seed);
      EXPECT_EQ(other.public_key, pair.public_key) << int(b);
      EXPECT_TRUE(std::equal(other.signing_key.bytes().begin(), other.signing_key.bytes().end(),
                             pair.signing_key.bytes().begin()))
          << int(b);
      EXPECT_EQ(*ml::sign_with_random(pair.signing_key, msg, {}, rnd), sig) << int(b);
      EXPECT_TRUE(ml::verify(pair.public_key, msg, sig, {})) << int(b);
      for (std::size_t i = 0; i < altered.size(); ++i)
        EXPECT_EQ(ml::verify(pair.public_key, msg, altered[i], {}), verdicts[i]) << int(b) << " " << i;
    }
  }
}

}  // namespace
}  // namespace klov
