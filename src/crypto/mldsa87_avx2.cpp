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

using Avx2Ops = VectorOps<X4Avx2>;

}  // namespace

const Backend& avx2_backend() {
  static constexpr Backend backend = make_backend<Avx2Ops>();
  return backend;
}

}  // namespace klov::mldsa87::detail
