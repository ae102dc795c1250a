// The reorganisation guard: a branch that would undo blocks this node saw arrive on time
// must bring clearly more work, and cannot undo 100 or more of them at all.
#include <algorithm>

#include "chain/chain.h"

namespace klov {
namespace {

U256 saturating_mul_small(const U256& v, std::uint64_t f) {
  U512 wide = U512::from(v) * U512(f);
  return wide > U512::from(~U256(0)) ? ~U256(0) : U256::from(wide);
}

}  // namespace

const Hash32& Chain::fork_point(const Hash32& id) const {
  // On the best header chain the ancestors are the list's own entries: comparing the two
  // lists spares a lookup per block, a million of them when a long header chain is opened.
  const IndexEntry& e = must_entry(id);
  if (e.height < best_headers.size() && best_headers[e.height] == id) {
    std::size_t t = std::min<std::size_t>(e.height, active.size() - 1);
    while (active[t] != best_headers[t]) --t;
    return best_headers[t];
  }
  const Hash32* at = &id;
  while (!is_in_active_chain(*at)) at = &must_entry(*at).header.previous;
  return *at;
}

bool Chain::reorg_held_back(const Hash32& id) const {
  if (active.empty()) return false;
  const IndexEntry& fork = must_entry(fork_point(id));
  const std::uint32_t tip = tip_height();
  if (fork.height == tip) return false;

  std::uint32_t first_timely = 0;
  bool found = false;
  for (std::uint32_t h = fork.height + 1; h <= tip; ++h) {
    if (must_entry(active[h]).flags & FLAG_TIMELY) {
      first_timely = h;
      found = true;
      break;
    }
  }
  if (!found) return false;

  const std::uint32_t undone = tip - first_timely + 1;
  if (undone > 99) return true;
  const std::uint64_t factor = std::uint64_t(std::max<int>(int(std::min<std::uint32_t>(undone, 6)) - 2, 0)) + 4;
  const U256 candidate_extra = must_entry(id).work - fork.work;
  const U256 active_extra = tip_entry().work - fork.work;
  return saturating_mul_small(candidate_extra, 4) <= saturating_mul_small(active_extra, factor);
}

bool Chain::contested_branch() const {
  if (!contested_tip) return false;
  const IndexEntry* e = entry(*contested_tip);
  if (!e || e->work <= tip_entry().work) return false;
  if (is_in_active_chain(*contested_tip)) return false;
  return !(e->flags & FLAG_INVALID);
}

}  // namespace klov
