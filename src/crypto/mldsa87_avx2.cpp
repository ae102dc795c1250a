// The AVX2 kernel set: the vector transforms and products, and four SHAKE streams at once
// for the matrix and vector expansion. Only reached when the processor has AVX2 (see
// mldsa87.cpp).
#include "crypto/keccak_kernel.h"
#include "crypto/mldsa87_avx2_kernels.h"
#include "crypto/mldsa87_backend.h"

namespace klov::mldsa87::detail {

namespace {

struct X4Avx2 {
  static constexpr int kWays = 4;
  static void run(std::uint64_t* state) { keccak_detail::permute_x4_avx2(state); }
  static unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                              std::size_t len) {
    return rej_uniform_avx2(a, ctr, buf, len);
  }
};

struct Avx2Ops {
  static void ntt(Poly& a) { detail::ntt(a); }
  static void invntt(Poly& a) { detail::invntt(a); }
  static void pointwise(Poly& r, const Poly& a, const Poly& b) { detail::pointwise(r, a, b); }
  static void dot(Poly& r, const Poly* a, const Poly* b) { detail::dot(r, a, b); }
  static void expand_a(PolyMatrix& a, const std::uint8_t* rho) { expand_a_multi<X4Avx2>(a, rho); }
  static void expand_a_and_tr(PolyMatrix& a, const std::uint8_t* pk, std::uint8_t* tr) {
    expand_a_then_tr<Avx2Ops>(a, pk, tr);
  }
  static void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
    expand_s_multi<X4Avx2>(s1, s2, rhop);
  }
  static void expand_mask(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
    expand_mask_multi<X4Avx2>(y, rhopp, kappa);
  }
};

}  // namespace

const Backend& avx2_backend() {
  static constexpr Backend backend = make_backend<Avx2Ops, &rej_uniform_avx2>();
  return backend;
}

}  // namespace klov::mldsa87::detail
