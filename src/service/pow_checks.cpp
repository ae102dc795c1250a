/*
 * Lets callers share proof-of-work checks: claim splits a batch into headers to check and futures
 * to wait for, publish delivers the verdicts, and release forgets the claimed ids.
 */
#include "service/pow_checks.h"

namespace klov {

PowChecks::Claim PowChecks::claim(std::span<const Hash32> ids) {
  Claim c;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An id repeated within one batch also lands here, with this caller's own future, so publish
    // must come before waiting on theirs.
    if (auto it = running_.find(ids[i]); it != running_.end()) {
      c.theirs.push_back(it->second);
      continue;
    }
    std::promise<bool>& p = c.verdicts.emplace_back();
    running_.emplace(ids[i], p.get_future().share());
    c.mine.push_back(i);
    c.ids.push_back(ids[i]);
  }
  return c;
}

void PowChecks::publish(Claim& claim, std::span<const char> verdicts) {
  for (std::size_t i = 0; i < claim.verdicts.size(); ++i) claim.verdicts[i].set_value(verdicts[i] != 0);
}

void PowChecks::release(const Claim& claim) {
  std::lock_guard lock(mutex_);
  for (const Hash32& id : claim.ids) running_.erase(id);
}

}  // namespace klov
