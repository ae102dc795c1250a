// The Merkle root that a block header commits to.
#pragma once

#include <span>

#include "types/transaction.h"

namespace klov {

// Leaves are the tagged hash of txid and wtxid, so the root commits to the witnesses too.
// An empty list gives 32 zero bytes; a lone last hash of a level moves up unpaired.
Hash32 merkle_root(std::span<const Transaction> transactions);

// The same over leaves already computed (templates and tests reuse them).
Hash32 merkle_root_of_leaves(std::vector<Hash32> level);

Hash32 merkle_leaf(const Transaction& tx);
// The same leaf from ids already computed.
Hash32 merkle_leaf(const Hash32& txid, const Hash32& wtxid);

}  // namespace klov
