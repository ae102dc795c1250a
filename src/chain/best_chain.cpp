// Choosing the best header and the candidate tips.
#include <algorithm>

#include "chain/chain.h"

namespace klov {
bool candidate_before(const IndexEntry& a, const IndexEntry& b) {
  if (a.work != b.work) return a.work > b.work;
  return a.sequence < b.sequence;
}

void Chain::select_best_header() {
  // Candidates are taken best first by repeated selection rather than a full sort: the
  // first is almost always the answer, and opening a long header chain puts every header
  // above the tip.
  auto above = entries_above_tip();
  auto before = [](const auto& a, const auto& b) { return candidate_before(*a.second, *b.second); };
  Hash32 best = tip_id();
  bool contested_seen = false;
  std::size_t held_back = 0;
  bool sorted = false;
  while (!above.empty()) {
    // Many held back: one sort, then take them in order from the back.
    if (!sorted && held_back == 16) {
      std::sort(above.begin(), above.end(), [&](const auto& a, const auto& b) { return before(b, a); });
      sorted = true;
    }
    auto top = sorted ? above.end() - 1 : std::min_element(above.begin(), above.end(), before);
    if (!reorg_held_back(top->first)) {
      best = top->first;
      break;
    }
    // Remembered here too, or a held-back branch would be forgotten over a restart,
    // when the index is rebuilt through this path.
    if (!contested_seen) {
      contested_tip = top->first;
      contested_seen = true;
    }
    ++held_back;
    *top = above.back();
    above.pop_back();
  }
  set_list_tip(best_headers, best);

  candidates.clear();
  const U256 tip_work = tip_entry().work;
  for (const auto& [id, e] : index)
    if (!(e.flags & FLAG_INVALID) && e.chain_complete && e.work > tip_work) candidates.insert(id);
}

}  // namespace klov
