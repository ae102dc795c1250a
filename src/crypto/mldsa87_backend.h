// Inside of the ML-DSA-87 module: the three internal algorithms as one table per compiled
// kernel set, so mldsa87.cpp can pick the AVX2 or AVX-512 build at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klov::mldsa87::detail {

// A polynomial's 256 coefficients; what each range means is the kernels' business
// (mldsa87_impl.h). Plain data, so it may live outside the files' private namespaces.
struct alignas(64) Poly {
  std::int32_t c[256];
};

// The kernels one set is built from, for the tests that hold each set against the portable
// one. Matrices and vectors are arrays of polynomials: A row by row (8 x 7), s1 (7), s2 (8),
// y (7). Contracts as in mldsa87_impl.h.
struct Kernels {
  void (*ntt)(Poly& a);
  void (*invntt)(Poly& a);
  void (*pointwise)(Poly& r, const Poly& a, const Poly& b);
  void (*dot)(Poly& r, const Poly* a, const Poly* b);
  unsigned (*rej_uniform)(std::int32_t* a, unsigned ctr, const std::uint8_t* buf,
                          std::size_t len);
  void (*unpack_t1)(Poly& a, const std::uint8_t* in);  // 320 bytes
  void (*unpack_z)(Poly& a, const std::uint8_t* in);   // 640 bytes
  void (*expand_a)(Poly* a, const std::uint8_t* rho);
  // A of a 2,592-byte public key and its 64-byte hash tr.
  void (*expand_a_and_tr)(Poly* a, const std::uint8_t* pk, std::uint8_t* tr);
  void (*expand_s)(Poly* s1, Poly* s2, const std::uint8_t* rhop);
  void (*expand_mask)(Poly* y, const std::uint8_t* rhopp, std::uint32_t kappa);
};

// M' is passed in two pieces (the 0 / length / context prefix and the message) so that
// no caller has to join them into a new buffer.
struct Backend {
  // FIPS 204 Alg. 6: pk (2,592 bytes) and sk (4,896 bytes) from the 32-byte seed.
  void (*keygen)(const std::uint8_t* seed, std::uint8_t* pk, std::uint8_t* sk);
  // Alg. 7 with M' = prefix || message; writes the 4,627-byte signature.
  void (*sign)(const std::uint8_t* sk, const std::uint8_t* prefix, std::size_t prefix_len,
               const std::uint8_t* message, std::size_t message_len, const std::uint8_t* rnd,
               std::uint8_t* sig);
  // Alg. 8 with M' = prefix || message; pk and sig have their exact sizes.
  bool (*verify)(const std::uint8_t* pk, const std::uint8_t* prefix, std::size_t prefix_len,
                 const std::uint8_t* message, std::size_t message_len, const std::uint8_t* sig);
  // Whether an sk encoding holds s1 and s2 coefficients within [-eta, eta].
  bool (*sk_well_formed)(const std::uint8_t* sk);
  Kernels kernels;
};

const Backend& portable_backend();
// Only to be used when the processor has AVX2 and BMI2.
const Backend& avx2_backend();
// Only to be used when it also has AVX-512F, VL and BW.
const Backend& avx512_backend();

}  // namespace klov::mldsa87::detail
