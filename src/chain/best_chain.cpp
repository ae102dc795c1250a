// Choosing the best header and the candidate tips.
#include <algorithm>

#include "chain/chain.h"

namespace klov {
bool candidate_before(const IndexEntry& a, const IndexEntry& b) {
  if (a.work != b.work) return a.work > b.work;
  return a.sequence < b.sequence;
}

void Chain::select_best_header() {
  // The best entry above the tip is almost always the answer; finding it by one pass over
  // the index spares listing every header above the tip, which opening a long header chain
  // makes a million entries.
  // The same pass refills the candidates, which do not depend on the choice.
  const U256 tip_work = tip_entry().work;
  const Node* first = nullptr;
  candidates.clear();
  for (const Node& node : index) {
    const IndexEntry& e = node.second;
    if ((e.flags & FLAG_INVALID) || e.work <= tip_work) continue;
    if (e.chain_complete) candidates.insert(node.first);
    if (!first || candidate_before(e, first->second)) first = &node;
  }
  if (!first || !reorg_held_back(first->first)) {
    set_list_tip(best_headers, first ? first->first : tip_id());
    return;
  }

  // Otherwise candidates are taken best first by repeated selection rather than a full
  // sort.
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
}

}  // namespace klov
