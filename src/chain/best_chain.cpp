// Choosing the best header and the candidate tips.
#include <algorithm>

#include "chain/chain.h"

namespace klov {
namespace {

// More work first; of equal work, the entry made first.
bool candidate_before(const IndexEntry& a, const IndexEntry& b) {
  if (a.work != b.work) return a.work > b.work;
  return a.sequence < b.sequence;
}

}  // namespace

void Chain::select_best_header() {
  auto above = entries_above_tip();
  std::sort(above.begin(), above.end(),
            [](const auto& a, const auto& b) { return candidate_before(*a.second, *b.second); });
  Hash32 best = tip_id();
  bool contested_seen = false;
  for (const auto& [id, e] : above) {
    if (!reorg_held_back(id)) {
      best = id;
      break;
    }
    // Remembered here too, or a held-back branch would be forgotten over a restart,
    // when the index is rebuilt through this path.
    if (!contested_seen) {
      contested_tip = id;
      contested_seen = true;
    }
  }
  set_list_tip(best_headers, best);

  candidates.clear();
  const U256 tip_work = tip_entry().work;
  for (const auto& [id, e] : index)
    if (!(e.flags & FLAG_INVALID) && e.chain_complete && e.work > tip_work) candidates.insert(id);
}

}  // namespace klov
