// Contextual checks of header runs, storing them, and recording failed blocks.
#include <algorithm>

#include "chain/chain.h"

namespace klov {

// Judges each header against rolling values of its predecessor, which may itself be new and not
// yet indexed. Nothing is stored; the result holds the headers the index lacks, in run order.
ChainResult<std::vector<std::pair<Hash32, BlockHeader>>> Chain::check_headers(
    std::span<const BlockHeader> run) const {
  std::vector<std::pair<Hash32, BlockHeader>> fresh;
  if (run.empty()) return fresh;
  const IndexEntry* parent = entry(run.front().previous);
  if (!parent) return std::unexpected(ChainError::parent_unknown());

  Hash32 expected = run.front().previous;
  // j is the height of the parent of the header at hand, which itself stands at j + 1.
  std::uint32_t j = parent->height;
  std::uint64_t parent_time = parent->header.time;
  std::uint64_t anchor = parent->anchor_time;
  bool carried_invalid = parent->flags & FLAG_INVALID;
  std::vector<std::uint64_t> window = ancestor_times(expected);
  // Two hours ahead of the clock, read once so that the whole run meets the same limit.
  const std::uint64_t future_limit = wall_clock() + 7200;
  bool first_new = true;

  for (const BlockHeader& header : run) {
    if (header.previous != expected) return std::unexpected(ChainError::invalid("headers do not connect"));
    const Hash32 id = header.hash();
    if (const IndexEntry* known = entry(id)) {
      // Known headers skip the rules but still move the rolling values on. An invalid one makes
      // the next new header fail.
      carried_invalid = carried_invalid || (known->flags & FLAG_INVALID);
    } else {
      if (carried_invalid) return std::unexpected(ChainError::invalid("builds on an invalid block"));
      // Asked for the first new header only, as later ones build on a block outside the active
      // chain. With the tip at 500, a fork from 400 is refused if active block 401 has
      // FLAG_TIMELY, while a fork from 401 passes. The active-chain test comes first: it ensures j
      // is not above the tip, so the subtraction cannot wrap.
      if (first_new && is_in_active_chain(expected) && tip_height() - j > 99 &&
          (must_entry(active[j + 1]).flags & FLAG_TIMELY))
        return std::unexpected(ChainError::rejected("forks off below the final depth"));
      first_new = false;
      if (header.bits != params.asert_bits(parent_time, anchor, j))
        return std::unexpected(ChainError::invalid("wrong difficulty"));
      if (header.time <= median_of_times(window))
        return std::unexpected(ChainError::invalid("block time too early"));
      // Rejected rather than invalid, because the same header can pass once the clock has moved
      // on.
      if (header.time > future_limit)
        return std::unexpected(ChainError::rejected("block time too far in the future"));
      for (const Checkpoint& c : params.checkpoints) {
        if (c.height != j + 1) continue;
        auto want = parse_hash_hex(c.id);
        if (!want || *want != id) return std::unexpected(ChainError::invalid("conflicts with a checkpoint"));
        break;
      }
      fresh.emplace_back(id, header);
      carried_invalid = false;
    }
    // Keeps the window as ancestor_times would build it: oldest first, at most 11 entries.
    window.push_back(header.time);
    if (window.size() > 11) window.erase(window.begin());
    parent_time = header.time;
    // The block at height 1 sets the anchor for all its descendants, the same rule as in
    // link_entry.
    if (j == 0) anchor = header.time;
    ++j;
    expected = id;
  }
  return fresh;
}

ChainResult<void> Chain::accept_headers(std::span<const BlockHeader> run) {
  auto fresh = check_headers(run);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->empty()) return {};

  auto tx = db.begin_write(Durability::Lowered);
  if (!tx) return std::unexpected(store_error(tx.error()));
  // The new headers are the tail of the run, since an indexed header has its parent indexed too.
  // Heights therefore count up by one from the first new header's parent.
  std::uint32_t height = must_entry(fresh->front().second.previous).height;
  for (const auto& [id, header] : *fresh) {
    auto put = tx->put("headers", id.view(), encode_header_record(header, ++height, 0));
    if (!put) return std::unexpected(store_error(put.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(store_error(done.error()));
  // Indexed only after the commit, so a failed write leaves the index as it was.
  for (const auto& [id, header] : *fresh) index_header(id, header, 0);
  return {};
}

// The id must already be in the index, as the lookup result is used directly.
ChainResult<void> Chain::mark_invalid(const Hash32& id) {
  IndexEntry& target = index.find(id)->second;
  target.flags |= FLAG_INVALID;

  std::vector<std::pair<std::uint32_t, Hash32>> above;
  for (const auto& [other, e] : index)
    if (e.height > target.height) above.emplace_back(e.height, other);
  // Going up by height means a parent is flagged before its children are looked at, so one pass
  // reaches the whole subtree: 11 on an invalid 10 is marked first, then 12 on 11.
  std::sort(above.begin(), above.end());
  for (const auto& [h, other] : above) {
    IndexEntry& e = index.find(other)->second;
    if (must_entry(e.header.previous).flags & FLAG_INVALID) e.flags |= FLAG_INVALID;
  }

  auto tx = db.begin_write(Durability::Full);
  if (!tx) return std::unexpected(store_error(tx.error()));
  // Only this block's record is written. Descendants need no write, since link_entry passes the
  // flag from parent to child whenever entries are linked.
  auto put = tx->put("headers", id.view(),
                     encode_header_record(target.header, target.height, target.flags));
  if (!put) return std::unexpected(store_error(put.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(store_error(done.error()));
  select_best_header();
  return {};
}

std::vector<Hash32> Chain::missing_blocks(const Hash32& id) const {
  const IndexEntry* e = entry(id);
  // Only a branch with strictly more work than the tip is worth fetching.
  if (!e || e->work <= tip_entry().work || (e->flags & FLAG_INVALID) || reorg_held_back(id))
    return {};
  std::vector<Hash32> out;
  Hash32 at = id;
  while (!is_in_active_chain(at)) {
    const IndexEntry& cur = must_entry(at);
    if (!(cur.flags & FLAG_DATA)) {
      out.push_back(at);
      // Past 16 missing blocks the answer is an empty list, not a shortened one: 16 gives all 16,
      // 17 gives none.
      if (out.size() > 16) return {};
    }
    at = cur.header.previous;
  }
  // The walk went from the tip down; callers get the lowest block first.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace klov
