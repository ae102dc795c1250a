// BLAKE2b (RFC 7693, unkeyed) with any digest length from 1 to 64 bytes, and the
// variable-length hash H' that Argon2id builds its blocks and its tag with (RFC 9106).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "ser/bytes.h"

namespace klov {

// The constants of RFC 7693, shared with the vectorised H' of Argon2id.
inline constexpr std::array<std::uint64_t, 8> kBlake2bIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Message word order of each of the twelve rounds.
inline constexpr std::uint8_t kBlake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// A running BLAKE2b state. Feed parts with update(), then finish() once.
class Blake2b {
 public:
  static constexpr std::size_t kMaxDigest = 64;
  static constexpr std::size_t kBlockSize = 128;

  // digest_len must be 1..64; it is part of the hash, not a truncation.
  explicit Blake2b(std::size_t digest_len);

  Blake2b& update(ByteView data);
  // Writes digest_len bytes to out (out.size() must equal digest_len).
  void finish(std::span<std::uint8_t> out);
  // Clears the state and the buffered input (for secret inputs).
  void wipe();

 private:
  void compress(const std::uint8_t* block, bool last);

  std::array<std::uint64_t, 8> h_;
  std::uint64_t t0_ = 0, t1_ = 0;  // bytes compressed so far, 128 bits
  std::array<std::uint8_t, kBlockSize> buf_{};
  std::size_t buffered_ = 0;
  std::size_t digest_len_;
};

// BLAKE2b of the concatenated parts; out.size() (1..64) is the digest length.
void blake2b(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts);

// H'(out.size(), parts) of RFC 9106: any out.size() from 1 to 2^32 - 1 bytes. With
// wipe set, the intermediate digests on the stack are cleared before returning.
void blake2b_long(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts,
                  bool wipe = false);

}  // namespace klov
