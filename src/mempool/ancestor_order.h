// The pool in the order a peer that asks for it is answered: by the number of in-pool
// ancestors, then by txid bytes. The ordering runs on a copy of the pool's links, so that
// the chain lock is held only while the copy is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mempool/mempool.h"

namespace klov {

// Every entry's txid and the prevout txids of its inputs, in input order; nothing else of
// the transactions.
struct PoolLinks {
  std::vector<Hash32> txids;
  std::vector<std::size_t> first_prevout;  // txids.size() + 1 offsets into prevouts
  std::vector<Hash32> prevouts;
};

// Requires: the chain lock held (the pool lives in the chain).
PoolLinks pool_links(const Mempool& pool);

// The txids ordered by their ancestor count as Mempool::ancestors gives it (the number of
// distinct in-pool ancestors, 26 for any number above 25) ascending, then by their 32
// bytes (unsigned, first byte first); the first `limit` of them. Parents come before their
// children. Needs no lock.
std::vector<Hash32> order_by_ancestors(const PoolLinks& links, std::size_t limit);

}  // namespace klov
