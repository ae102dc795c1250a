// Argon2id, version 0x13 (RFC 9106), as a reusable instance: its block memory is
// allocated zeroed once, when the instance is made, and every hash reuses it.
//
// The proof of work hashes millions of headers with one instance per thread, so a
// hash allocates nothing and leaves its blocks in place (they hold nothing secret).
// Passphrase stretching uses hash_secret(), which wipes every block and intermediate
// value before it returns.
//
// Any number of lanes gives the standard tags; they are computed one after another on
// the calling thread. The compression function runs on AVX2 when the processor has it
// (checked once, when the instance is made) and on portable code otherwise; both give
// the same tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ser/bytes.h"

namespace klov {

enum class Argon2Error : std::uint8_t {
  BadLanes,   // lanes outside 1..2^24-1
  BadPasses,  // passes of 0
  BadMemory,  // memory below 8 KiB per lane
  NoMemory,   // the block memory could not be allocated
  NoAvx2,     // AVX2 was asked for on a processor without it
  BadSalt,    // salt shorter than 8 bytes
  BadTag,     // tag shorter than 4 bytes
  TooLong,    // an input or the tag of 2^32 bytes or more
};

std::string_view argon2_error_message(Argon2Error error);

enum class Argon2Impl : std::uint8_t {
  Auto,      // AVX2 when the processor has it, else portable
  Portable,  // plain 64-bit integer code
  Avx2,      // fails with NoAvx2 where the processor lacks it
};

struct Argon2Config {
  std::uint32_t memory_kib = 0;  // m, at least 8 per lane
  std::uint32_t lanes = 1;       // p
  std::uint32_t passes = 1;      // t
};

// The inputs of one hash. secret (K) and associated data (X) are optional.
struct Argon2Input {
  ByteView password;
  ByteView salt;
  ByteView secret = {};
  ByteView ad = {};
};

class Argon2id {
 public:
  // An instance for these costs, its memory (4 * lanes * floor(m / (4 * lanes)) blocks
  // of 1 KiB, plus a few blocks of scratch) mapped zeroed. Fails with BadLanes,
  // BadPasses, BadMemory, NoAvx2 or NoMemory.
  static std::expected<Argon2id, Argon2Error> create(const Argon2Config& config,
                                                     Argon2Impl impl = Argon2Impl::Auto);

  // A moved-from instance may only be assigned to or destroyed.
  Argon2id(Argon2id&& other) noexcept;
  Argon2id& operator=(Argon2id&& other) noexcept;
  Argon2id(const Argon2id&) = delete;
  Argon2id& operator=(const Argon2id&) = delete;
  // Unmaps the memory without wiping it; call wipe() first if it held a secret hash.
  ~Argon2id();

  // Writes the tag (its length is tag.size()) of the input. Fails with BadSalt, BadTag
  // or TooLong, before any work. Leaves the block memory holding the last hash's blocks.
  std::expected<void, Argon2Error> hash(const Argon2Input& input, std::span<std::uint8_t> tag);

  // As hash(), then wipes the block memory and the intermediate digests.
  std::expected<void, Argon2Error> hash_secret(const Argon2Input& input,
                                               std::span<std::uint8_t> tag);

  // Zeroes the whole block memory with sodium_memzero.
  void wipe();

  const Argon2Config& config() const { return config_; }
  bool uses_avx2() const { return avx2_; }
  // Whether this processor runs the AVX2 code (what Auto picks).
  static bool cpu_has_avx2();

 private:
  Argon2id() = default;
  void release();
  std::expected<void, Argon2Error> run(const Argon2Input& input, std::span<std::uint8_t> tag,
                                       bool secret);

  Argon2Config config_{};
  bool avx2_ = false;
  std::uint32_t lane_length_ = 0;  // q: blocks per lane
  void* map_ = nullptr;            // the mapping as made (for munmap)
  std::size_t map_size_ = 0;
  void* blocks_ = nullptr;  // the 2 MiB aligned start of the blocks
};

}  // namespace klov
