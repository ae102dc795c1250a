// The AVX-512 kernel set: the AVX2 transforms and products, and eight SHAKE streams at once
// through the AVX-512 Keccak, so the 56 polynomials of A take seven passes instead of
// fourteen. Only reached when the processor has AVX-512F and VL besides AVX2 and BMI2
// (see mldsa87.cpp).
#include "crypto/keccak_kernel.h"
#include "crypto/mldsa87_avx2_kernels.h"
#include "crypto/mldsa87_backend.h"

namespace klov::mldsa87::detail {

namespace {

struct X8Avx512 {
  static constexpr int kWays = 8;
  static void run(std::uint64_t* state) { keccak_detail::permute_x8_avx512(state); }
  static unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                              std::size_t len) {
    return rej_uniform_avx2(a, ctr, buf, len);
  }
};

struct Avx512Ops {
  static void ntt(Poly& a) { detail::ntt(a); }
  static void invntt(Poly& a) { detail::invntt(a); }
  static void pointwise(Poly& r, const Poly& a, const Poly& b) { detail::pointwise(r, a, b); }
  static void dot(Poly& r, const Poly* a, const Poly* b) { detail::dot(r, a, b); }
  static void expand_a(PolyMatrix& a, const std::uint8_t* rho) { expand_a_multi<X8Avx512>(a, rho); }
  static void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
    expand_s_multi<X8Avx512>(s1, s2, rhop);
  }
  static void expand_mask(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
    expand_mask_multi<X8Avx512>(y, rhopp, kappa);
  }
};

using Avx512Scheme = Scheme<Avx512Ops>;

}  // namespace

const Backend& avx512_backend() {
  static constexpr Backend backend{&Avx512Scheme::keygen, &Avx512Scheme::sign,
                                   &Avx512Scheme::verify, &Avx512Scheme::sk_well_formed};
  return backend;
}

}  // namespace klov::mldsa87::detail
