/*
 * Hashes block headers with Argon2id and decides whether the result meets the target in the
 * header's bits. check_pow decodes the target first, then borrows a context from the pool, hashes
 * with it and hands it back before comparing. The pool keeps idle contexts behind a mutex, while
 * building, hashing and freeing happen outside that lock.
 */
#include "pow/pow.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "params/params.h"
#include "pow/difficulty.h"
#include "types/u256.h"

namespace klov {

PowContext PowContext::create(const Params& params) { return create(params.argon2_kib); }

PowContext PowContext::create(std::uint32_t argon2_kib, Argon2Impl impl) {
  if (argon2_kib < 8) {
    std::fprintf(stderr, "fatal: proof-of-work memory of %u KiB is below the 8 KiB minimum\n",
                 argon2_kib);
    std::abort();
  }
  auto argon = Argon2id::create({argon2_kib, 1, 1}, impl);
  if (!argon) {
    std::fprintf(stderr, "fatal: proof-of-work context: %.*s\n",
                 int(argon2_error_message(argon.error()).size()),
                 argon2_error_message(argon.error()).data());
    std::abort();
  }
  return PowContext(std::move(*argon));
}

Hash32 pow_hash(PowContext& ctx, const BlockHeader& header) {
  const HeaderBytes encoded = header.encode();
  Hash32 out;
  // A 21-byte salt and a 32-byte tag are always accepted.
  (void)ctx.argon_.hash({encoded, as_bytes(kPowSalt)}, out.bytes);
  return out;
}

// Only the last returned context is looked at: a match is reused, a mismatch is dropped and a
// fresh one built. With idle sizes 64, 64, 8 and 64 wanted, the 8 is freed, a new 64 is made, and
// the two idle 64s remain for later calls.
PowContext PowPool::take(const Params& params) {
  std::optional<PowContext> found;
  std::optional<PowContext> stale;  // another network's size; freed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      if (idle_.back().argon2_kib() == params.argon2_kib)
        found.emplace(std::move(idle_.back()));
      else
        stale.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (found) return std::move(*found);
  return PowContext::create(params);
}

void PowPool::give_back(PowContext ctx) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(ctx));
      return;
    }
  }
  // ctx goes out of scope here, its memory unmapped without the lock held.
}

std::size_t PowPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool check_pow(const Params& params, PowPool& pool, const BlockHeader& header) {
  const auto target = target_from_bits(header.bits);
  if (!target || *target > params.pow_limit) return false;
  PowContext ctx = pool.take(params);
  const Hash32 hash = pow_hash(ctx, header);
  pool.give_back(std::move(ctx));
  // Equality passes: a target of 5 is met by the six hashes 0 to 5, which is why block_work
  // divides by target + 1.
  return U256::from_le_bytes(hash.view()) <= *target;
}

}  // namespace klov
