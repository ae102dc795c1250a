/*
 * Hashes each transaction's two ids into a leaf, then joins neighbours level by level until one
 * root remains, under separate tags for leaves and inner nodes.
 */
#include "crypto/merkle.h"

#include "crypto/sha2.h"

namespace klov {

Hash32 merkle_leaf(const Transaction& tx) { return merkle_leaf(tx.txid(), tx.wtxid()); }

Hash32 merkle_leaf(const Hash32& txid, const Hash32& wtxid) {
  return tagged_hash("klov/leaf", {txid.view(), wtxid.view()});
}

Hash32 merkle_root_of_leaves(std::vector<Hash32> level) {
  if (level.empty()) return Hash32{};
  while (level.size() > 1) {
    // Each level overwrites the last: slot next is i / 2, so no unread hash is lost. Five leaves
    // shrink to 3, 2, then 1.
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2)
      level[next++] = tagged_hash("klov/node", {level[i].view(), level[i + 1].view()});
    if (level.size() % 2) level[next++] = level.back();
    level.resize(next);
  }
  return level[0];
}

Hash32 merkle_root(std::span<const Transaction> transactions) {
  std::vector<Hash32> leaves;
  leaves.reserve(transactions.size());
  for (const Transaction& tx : transactions) leaves.push_back(merkle_leaf(tx));
  return merkle_root_of_leaves(std::move(leaves));
}

}  // namespace klov
