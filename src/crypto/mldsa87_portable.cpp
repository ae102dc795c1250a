// The portable kernel set: scalar NTT and one SHAKE stream at a time. The fallback on
// processors without AVX2 and the reference the AVX2 set is tested against.
#include "crypto/mldsa87_backend.h"
#include "crypto/mldsa87_impl.h"

namespace klov::mldsa87::detail {

namespace {

struct PortableOps {
  static void ntt(Poly& a) { ntt_scalar(a); }
  static void invntt(Poly& a) { invntt_scalar(a); }
  static void pointwise(Poly& r, const Poly& a, const Poly& b) { pointwise_scalar(r, a, b); }
  static void dot(Poly& r, const Poly* a, const Poly* b) { dot_scalar(r, a, b); }
  static unsigned rej_uniform(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                              std::size_t len) {
    return detail::rej_uniform(a, ctr, buf, len);
  }
  static void expand_a(PolyMatrix& a, const std::uint8_t* rho) { expand_a_single(a, rho); }
  static void expand_a_and_tr(PolyMatrix& a, const std::uint8_t* pk, std::uint8_t* tr) {
    expand_a_then_tr<PortableOps>(a, pk, tr);
  }
  static void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rhop) {
    expand_s_single(s1, s2, rhop);
  }
  static void expand_mask(PolyVecL& y, const std::uint8_t* rhopp, std::uint32_t kappa) {
    expand_mask_single(y, rhopp, kappa);
  }
};

}  // namespace

const Backend& portable_backend() {
  static constexpr Backend backend = make_backend<PortableOps>();
  return backend;
}

}  // namespace klov::mldsa87::detail
