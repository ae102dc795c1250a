// Activating the best chain: switches of at most 16 blocks while catching up, one switch
// for a reorganisation, the memory pool brought in line after each.
#include <algorithm>
#include <cstdio>

#include "chain/chain.h"
#include "chain/checks.h"

namespace klov {
namespace {

constexpr std::size_t kMaxConnectPerSwitch = 16;
// The counter is tested before it is raised: after a reset, values 0 to 99 allow 100 quick
// switches in a row, and the next one is not quick.
constexpr std::uint32_t kMaxQuickCommits = 99;

}  // namespace

// Equal work is dropped too, so a rival must beat the tip to replace it. A tip just reached drops
// out the same way, which lets the activation loop end.
void prune_weaker_candidates(std::unordered_set<Hash32>& candidates,
                             const std::unordered_map<Hash32, IndexEntry>& index,
                             const U256& tip_work) {
  std::erase_if(candidates, [&](const Hash32& id) {
    auto it = index.find(id);
    return it == index.end() || it->second.work <= tip_work;
  });
}

ChainResult<bool> Chain::activate_best_chain() {
  bool changed = false;
  while (true) {
    prune_weaker_candidates(candidates, index, tip_entry().work);

    const Hash32* chosen = nullptr;
    for (const Hash32& id : candidates) {
      // A held-back candidate is only skipped, not erased, so a later call weighs it again.
      if (reorg_held_back(id)) continue;
      if (!chosen || candidate_before(must_entry(id), must_entry(*chosen))) chosen = &id;
    }
    if (!chosen) break;
    const Hash32 target = *chosen;

    std::vector<Hash32> up;
    Hash32 at = target;
    // Walks back from the target to the fork, the first block already active; the list comes out
    // tip first and is reversed for connecting.
    while (!is_in_active_chain(at)) {
      up.push_back(at);
      at = must_entry(at).header.previous;
    }
    std::reverse(up.begin(), up.end());
    const std::uint32_t fork_height = must_entry(at).height;
    // Tip first, down to just above the fork: with active heights 0 to 10 and a fork at 7, this
    // gives 10, 9, 8.
    std::vector<Hash32> down(active.rbegin(), active.rend() - (fork_height + 1));

    // Only a plain extension is cut; 40 blocks go as 16, 16 and 8, the target being chosen afresh
    // each round. A reorganisation cut short could leave a tip with less work than the one given
    // up.
    if (down.empty() && up.size() > kMaxConnectPerSwitch) up.resize(kMaxConnectPerSwitch);
    const std::uint64_t reached = std::uint64_t(fork_height) + up.size();
    const bool quick = down.empty() && quick_commits <= kMaxQuickCommits &&
                       reached < best_headers.size() - 1;

    auto switched = switch_branch(down, up, quick);
    if (!switched) {
      const SwitchFailure& failure = switched.error();
      // A failure that names no block is no verdict on the branch, so it ends the call. Otherwise
      // the block is marked and the choice made again; without the mark the same target would come
      // back.
      if (!failure.block) return std::unexpected(failure.error);
      std::fprintf(stderr, "block %s is invalid: %s\n", hash_to_hex(*failure.block).c_str(),
                   failure.error.text().c_str());
      if (auto marked = mark_invalid(*failure.block); !marked) return std::unexpected(marked.error());
      continue;
    }

    quick_commits = quick ? quick_commits + 1 : 0;
    // Keeps heights 0 to the fork, so that active[h] remains the block at height h.
    active.resize(std::size_t(fork_height) + 1);
    active.insert(active.end(), up.begin(), up.end());
    changed = true;
    update_mempool_after_switch(*switched);
  }

  const Hash32 best = best_headers.back();
  const IndexEntry& best_entry = must_entry(best);
  if (!is_in_active_chain(best) && best_entry.chain_complete && reorg_held_back(best)) {
    contested_tip = best;
    select_best_header();
  }
  if (changed) update_upgrade_warning();
  return changed;
}

void Chain::update_mempool_after_switch(SwitchResult& result) {
  for (std::size_t b = 0; b < result.connected.size(); ++b) {
    const Block& block = *result.connected[b];
    const std::vector<TxIds>& ids = result.connected_ids[b];
    // Starts at 1 because the coinbase at 0 never enters the pool.
    for (std::size_t t = 1; t < block.transactions.size(); ++t) {
      const Transaction& tx = block.transactions[t];
      // Must precede the spender lookup, or the transaction could be found as the spender of its
      // own inputs and its descendants dropped as conflicts.
      mempool.remove(ids[t].txid);
      // A pool transaction spending a coin this block spent conflicts with it.
      for (const TxIn& in : tx.inputs)
        if (auto spender = mempool.spenders.find(in.prevout); spender != mempool.spenders.end())
          mempool.remove_with_descendants(Hash32(spender->second));
      seen_wtxids.erase(ids[t].wtxid);
    }
  }
  if (result.disconnected.empty()) return;

  // After a disconnect, pool entries may rest on coins that are gone, so the pool is emptied and
  // every transaction must be accepted anew.
  Mempool old = std::move(mempool);
  mempool = Mempool();
  std::vector<Transaction> offer;
  for (Block& block : result.disconnected)
    for (std::size_t t = 1; t < block.transactions.size(); ++t)
      offer.push_back(std::move(block.transactions[t]));
  for (auto& [txid, entry] : old.entries) offer.push_back(std::move(entry.tx));

  // A child may come before its parent in the list; later passes pick it up.
  while (!offer.empty()) {
    std::vector<Transaction> waiting;
    for (Transaction& tx : offer) {
      Transaction copy = tx;
      auto accepted = accept_to_mempool(std::move(copy));
      if (!accepted && accepted.error().kind() == ChainError::Kind::MissingInputs)
        waiting.push_back(std::move(tx));
    }
    // A pass that placed or dropped nothing would repeat forever. For grandchild, child, parent,
    // the waiting list shrinks 2, 1, 0.
    if (waiting.size() == offer.size()) break;
    offer = std::move(waiting);
  }
}

}  // namespace klov
