// The in-memory header index and the queries that the network, miner, RPC and window ask.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "chain/chain.h"
#include "pow/difficulty.h"

namespace klov {
namespace {

// Unsigned addition wraps, so a sum below either operand means overflow. The result then stays at
// the largest value, which keeps a child's total work from falling below its parent's.
U256 saturating_add(const U256& a, const U256& b) {
  U256 sum = a + b;
  return sum < a ? ~U256(0) : sum;
}

// Almost every header of a branch carries the bits of its parent, and the work of bits
// costs a 256-bit division: remember the last answer.
U256 work_of_bits(std::uint32_t bits) {
  // The starting pair already agrees (bits 0 with the work of bits 0), so a first call with 0 is
  // answered correctly. Each thread has its own pair, so no lock is needed.
  thread_local std::uint32_t last_bits = 0;
  thread_local U256 last_work = block_work(0);
  if (bits != last_bits) {
    last_bits = bits;
    last_work = block_work(bits);
  }
  return last_work;
}

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

}  // namespace

// Takes a copy because it sorts. An even count gives the upper of the two middle values: of 4
// times, index 2, the third smallest. No times give 0.
std::uint64_t median_of_times(std::vector<std::uint64_t> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

// For ids that must be indexed: a miss ends the process. Use entry() for ids that may be unknown.
const IndexEntry& Chain::must_entry(const Hash32& id) const {
  auto it = index.find(id);
  if (it == index.end()) internal_fault("header index lookup failed");
  return it->second;
}

const IndexEntry* Chain::entry(const Hash32& id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

bool Chain::is_invalid(const Hash32& id) const {
  const IndexEntry* e = entry(id);
  return e && (e->flags & FLAG_INVALID);
}

const IndexEntry& Chain::tip_entry() const {
  if (active.empty()) internal_fault("empty active chain");
  return must_entry(active.back());
}

bool Chain::is_in_active_chain(const Hash32& id) const {
  const IndexEntry* e = entry(id);
  return e && e->height < active.size() && active[e->height] == id;
}

bool Chain::has_tip_work(const Hash32& id) const {
  const IndexEntry* e = entry(id);
  return e && e->work >= tip_entry().work;
}

// Requires the parent to be linked already, unless this is the genesis header; otherwise the
// process aborts.
void Chain::index_header(const Hash32& id, const BlockHeader& header, std::uint8_t flags) {
  IndexEntry fresh;
  fresh.header = header;
  fresh.flags = flags;
  fresh.sequence = kUnlinked;
  auto& [key, e] = *index.insert_or_assign(id, std::move(fresh)).first;
  if (!link_entry(key, e, nullptr)) internal_fault("header index lookup failed");
}

// Derives height, total work and inherited flags from the parent, then lets the header compete for
// the best header chain. Returns false, with the entry unchanged, while the parent is absent or
// itself unlinked, so parents must be linked before children.
bool Chain::link_entry(const Hash32& id, IndexEntry& e, const Node* parent_hint) {
  // The counter must not hand out kUnlinked, since an entry holding that value counts as not
  // linked.
  if (next_sequence == kUnlinked) internal_fault("arrival sequence exhausted");
  const BlockHeader& header = e.header;
  const std::uint8_t flags = e.flags;
  const IndexEntry* parent = nullptr;
  if (id == params.genesis_hash) {
    e.height = 0;
    e.work = work_of_bits(header.bits);
    e.anchor_time = header.time;
  } else {
    if (parent_hint && parent_hint->first == header.previous) {
      parent = &parent_hint->second;
    } else {
      auto found = index.find(header.previous);
      if (found == index.end()) return false;
      parent = &found->second;
    }
    if (parent->sequence == kUnlinked) return false;
    e.height = parent->height + 1;
    e.work = saturating_add(parent->work, work_of_bits(header.bits));
    // The block at height 1 sets the anchor with its own time, and all its descendants inherit
    // that value; next_bits reads it from the tip.
    e.anchor_time = parent->height == 0 ? header.time : parent->anchor_time;
    // A descendant of an invalid header is invalid too, whatever flags it came with.
    e.flags = static_cast<std::uint8_t>(flags | (parent->flags & FLAG_INVALID));
  }
  e.sequence = next_sequence++;
  if (e.flags & FLAG_INVALID) {
  } else if (best_headers.empty()) {
    set_list_tip(best_headers, id);
  } else if (parent && header.previous == best_headers.back()) {
    // Extending the best header chain, the common case: the guard is not asked, and the
    // list grows by one without walking.
    if (e.work > parent->work) best_headers.push_back(id);
  } else if (e.work > must_entry(best_headers.back()).work) {
    if (!reorg_held_back(id))
      set_list_tip(best_headers, id);
    else
      contested_tip = id;
  }

  if (flags & FLAG_DATA) add_candidates(id);
  return true;
}

// Makes the list the path from height 0 to `id`, rewriting only what differs. With G, A, B listed
// and a new tip D whose parent C sits on A, it writes D at 3 and C at 2, then stops at A. Stopping
// there is sound because an id fixes all its ancestors, provided the list already was one chain.
void Chain::set_list_tip(std::vector<Hash32>& list, const Hash32& id) const {
  const IndexEntry* e = &must_entry(id);
  list.resize(std::size_t(e->height) + 1);
  Hash32 at = id;
  for (std::size_t t = e->height;; --t) {
    if (list[t] == at) break;
    list[t] = at;
    if (t == 0) break;
    at = e->header.previous;
    e = &must_entry(at);
  }
}

// A block becomes a candidate only once all its ancestors are stored. If 5 and 6 arrive before 4,
// 5 waits under 4 and 6 under 5; storing 4 then releases both. The explicit stack keeps a long run
// of waiting blocks from deepening the call stack.
void Chain::add_candidates(const Hash32& id) {
  stored_blocks->add(id);
  const IndexEntry& e = must_entry(id);
  if (id != params.genesis_hash && !must_entry(e.header.previous).chain_complete) {
    children[e.header.previous].push_back(id);
    return;
  }
  std::vector<Hash32> stack{id};
  while (!stack.empty()) {
    Hash32 at = stack.back();
    stack.pop_back();
    IndexEntry& entry = index.find(at)->second;
    entry.chain_complete = true;
    // An invalid block still counts as complete, so its waiting children are released, but it is
    // not offered as a candidate.
    if (!(entry.flags & FLAG_INVALID)) candidates.insert(at);
    if (auto waiting = children.find(at); waiting != children.end()) {
      // Reversed so that the children come off the stack in arrival order.
      stack.insert(stack.end(), waiting->second.rbegin(), waiting->second.rend());
      children.erase(waiting);
    }
  }
}

bool Chain::is_synced() const {
  const IndexEntry& best = must_entry(best_headers.back());
  const IndexEntry& tip = tip_entry();
  if (best.work <= tip.work) return true;
  // With the tip at 100, a best header at 102 still counts as synced. One at 103 does not, until
  // over 180 seconds pass since last_block_instant.
  if (best.height <= std::uint64_t(tip.height) + 2) return true;
  return std::chrono::steady_clock::now() - last_block_instant > std::chrono::seconds(180);
}

// The header's own time and those of up to ten ancestors, oldest first; fewer near genesis.
std::vector<std::uint64_t> Chain::ancestor_times(const Hash32& id) const {
  std::vector<std::uint64_t> times;
  const IndexEntry* e = &must_entry(id);
  while (true) {
    times.push_back(e->header.time);
    if (times.size() == 11 || e->height == 0) break;
    e = &must_entry(e->header.previous);
  }
  std::reverse(times.begin(), times.end());
  return times;
}

std::uint64_t Chain::median_time_past(const Hash32& id) const {
  return median_of_times(ancestor_times(id));
}

std::uint32_t Chain::next_bits() const {
  const IndexEntry& tip = tip_entry();
  return params.asert_bits(tip.header.time, tip.anchor_time, tip.height);
}

// Ten consecutive ids from the best header down, then gaps that double, then genesis. From height
// 20: 20 to 11, 9, 5, 0.
std::vector<Hash32> Chain::locator() const {
  std::vector<Hash32> out;
  std::uint64_t h = best_headers.size() - 1, step = 1;
  while (h != 0) {
    out.push_back(best_headers[h]);
    if (out.size() >= 10) step *= 2;
    h = h >= step ? h - step : 0;
  }
  out.push_back(best_headers[0]);
  return out;
}

std::vector<BlockHeader> Chain::headers_after_locator(std::span<const Hash32> locator_ids,
                                                      std::size_t limit) const {
  // When no id is on the active chain, the answer starts right after genesis.
  std::size_t start = 1;
  for (const Hash32& id : locator_ids) {
    if (is_in_active_chain(id)) {
      start = std::size_t(must_entry(id).height) + 1;
      break;
    }
  }
  std::vector<BlockHeader> out;
  for (std::size_t h = start; h < active.size() && out.size() < limit; ++h)
    out.push_back(must_entry(active[h]).header);
  return out;
}

std::optional<double> Chain::recent_block_interval(std::uint64_t now) const {
  const std::uint32_t tip = tip_height();
  if (tip == 0) return std::nullopt;
  // At most 37 blocks, thus 36 intervals; genesis is left out. Tip 100 starts at 64.
  const std::uint32_t first = tip > 36 ? tip - 36 : 1;
  const std::uint64_t first_time = must_entry(active[first]).header.time;
  const std::uint64_t last_time = tip_entry().header.time;
  const std::size_t count = tip - first + 1;
  // Counting up to `now` lets a long wait for the next block raise the average, while a clock
  // behind the tip's time changes nothing.
  const std::uint64_t end = std::max(now, last_time);
  const std::uint64_t span = end > first_time ? end - first_time : 0;
  if (count < 6 || span < 600) return std::nullopt;
  return static_cast<double>(span) / static_cast<double>(count - 1);
}

namespace {
double to_double(const U256& v) {
  double d = 0;
  // Goes from the highest limb down, scaling by 2^64 each step; precision beyond a double's is
  // lost.
  for (std::size_t i = 4; i-- > 0;) d = d * 18446744073709551616.0 + static_cast<double>(v.limb(i));
  return d;
}
}  // namespace

double Chain::network_hash_rate(std::uint32_t blocks) const {
  if (active.size() < 3) return 0.0;
  const std::uint32_t tip = tip_height();
  const std::uint32_t from = tip > blocks ? tip - blocks : 1;
  const IndexEntry& e = must_entry(active[from]);
  const IndexEntry& t = tip_entry();
  const std::uint64_t secs = t.header.time > e.header.time ? t.header.time - e.header.time : 1;
  // The difference leaves out the work of block `from`, whose time only opens the span. Tip 500
  // with 120 blocks measures the work of 381 to 500. Times that do not advance count as 1.
  return to_double(t.work - e.work) / static_cast<double>(secs);
}

// Judges by header work alone, so entries whose block is not stored are included. The pointers
// refer into `index`, and the order is that of its iteration, not of work.
std::vector<std::pair<Hash32, const IndexEntry*>> Chain::entries_above_tip() const {
  std::vector<std::pair<Hash32, const IndexEntry*>> out;
  const U256 tip_work = tip_entry().work;
  for (const auto& [id, e] : index)
    if (!(e.flags & FLAG_INVALID) && e.work > tip_work) out.emplace_back(id, &e);
  return out;
}

}  // namespace klov
