// Transaction ids hashed once per block, and blocks read back from chain.db checked against
// the key they were stored under.
#include "chain/chain.h"
#include "crypto/merkle.h"
#include "platform/parallel.h"

namespace klov {

std::vector<TxIds> transaction_ids(std::span<const Transaction> transactions) {
  std::vector<TxIds> ids(transactions.size());
  // A full block hashes about 4 MB here, the larger part of storing it when signatures
  // were checked before: spread over the pool like the signatures.
  parallel_for(transactions.size(), [&](std::size_t i) {
    ids[i] = {transactions[i].txid(), transactions[i].wtxid()};
  });
  return ids;
}

Hash32 merkle_root_of(std::span<const TxIds> ids) {
  std::vector<Hash32> leaves;
  leaves.reserve(ids.size());
  for (const TxIds& t : ids) leaves.push_back(merkle_leaf(t.txid, t.wtxid));
  return merkle_root_of_leaves(std::move(leaves));
}

ChainResult<StoredBlock> decode_stored_block(const Hash32& id, ByteView bytes) {
  auto block = decode_block(bytes);
  if (!block) return std::unexpected(ChainError::database(block.error()));
  StoredBlock out{std::move(*block), {}};
  const auto damaged = [&] {
    return std::unexpected(ChainError::database("block " + hash_to_hex(id) + " is damaged"));
  };
  if (out.block.header.hash() != id) return damaged();
  out.ids = transaction_ids(out.block.transactions);
  if (merkle_root_of(out.ids) != out.block.header.merkle_root) return damaged();
  return out;
}

}  // namespace klov
