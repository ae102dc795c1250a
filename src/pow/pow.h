// The proof-of-work hash of a block header, its reusable contexts, and the check of one
// header's work against the target its bits encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/argon2id.h"
#include "ser/bytes.h"
#include "types/block.h"

namespace klov {

struct Params;

// The salt of every proof-of-work hash (21 bytes).
inline constexpr std::string_view kPowSalt = "klov proof of work v1";

// One Argon2id instance (1 pass, 1 lane, 32-byte output, no secret or associated data)
// with memory for argon2_kib KiB, allocated zeroed once and reused by every hash. A
// context is used by one thread at a time.
class PowContext {
 public:
  // A fresh context for the network's argon2_kib. Below 8 KiB no Argon2 configuration
  // exists: that, or memory that cannot be had, is a fatal error (message, then abort).
  static PowContext create(const Params& params);
  // The same for a given memory size; impl forces a code path (tests, benchmarks).
  static PowContext create(std::uint32_t argon2_kib, Argon2Impl impl = Argon2Impl::Auto);

  std::uint32_t argon2_kib() const { return argon_.config().memory_kib; }
  bool uses_avx2() const { return argon_.uses_avx2(); }

 private:
  explicit PowContext(Argon2id argon) : argon_(std::move(argon)) {}
  friend Hash32 pow_hash(PowContext& ctx, const BlockHeader& header);

  Argon2id argon_;
};

// Argon2id of the 88-byte header encoding with kPowSalt. Callers read the 32 bytes as a
// little-endian U256 (byte 0 least significant). Never fails, allocates nothing.
Hash32 pow_hash(PowContext& ctx, const BlockHeader& header);

// Idle contexts for checks on many threads: at most kMaxIdle are kept, the mutex guards
// only taking and returning, never a hash.
class PowPool {
 public:
  static constexpr std::size_t kMaxIdle = 32;

  PowPool() { idle_.reserve(kMaxIdle); }  // returning never allocates under the lock

  // The last idle context of the network's memory size, or a fresh one (fatal as
  // PowContext::create when it cannot be made).
  PowContext take(const Params& params);
  // Keeps the context for later, or releases it (frees its memory) when kMaxIdle are
  // kept already.
  void give_back(PowContext ctx);
  std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PowContext> idle_;
};

// Whether the header's work meets the target of its bits: false for bits that encode no
// valid target or a target above pow_limit (without hashing), else pow_hash <= target.
// It does not check that bits are the ones the difficulty rule demands, and a genesis
// block (nonce 0) is never put through it.
bool check_pow(const Params& params, PowPool& pool, const BlockHeader& header);

}  // namespace klov
