// The one door through which a full block enters the chain state.
#include <cstring>

#include "chain/chain.h"
#include "chain/checks.h"
#include "chain/early_checks.h"
#include "platform/parallel.h"

namespace klov {
namespace {

// One pass over the block's transactions on the pool: their ids, for the Merkle root and
// the connection, and the block's encoding into `out`, each transaction at its own offset.
// Copying 4 MB out of a block's many small buffers is worth spreading as the hashing is.
std::vector<TxIds> ids_and_encoding(const Block& block, Bytes& out) {
  const std::vector<Transaction>& txs = block.transactions;
  Bytes head;
  write_raw(head, block.header.encode());
  write_compact_size(head, txs.size());
  std::vector<std::size_t> offsets(txs.size() + 1, head.size());
  for (std::size_t i = 0; i < txs.size(); ++i) offsets[i + 1] = offsets[i] + txs[i].full_size();
  // A block too large to store is refused by the structure checks: its encoding is not
  // needed, nor a buffer of its size kept for good.
  const bool encode = offsets.back() <= MAX_BLOCK_SIZE;
  out.resize(encode ? offsets.back() : 0);
  if (encode) std::memcpy(out.data(), head.data(), head.size());
  std::vector<TxIds> ids(txs.size());
  parallel_for(txs.size(), [&](std::size_t i) {
    ids[i] = {txs[i].txid(), txs[i].wtxid()};
    if (!encode) return;
    Bytes one;
    one.reserve(offsets[i + 1] - offsets[i]);
    txs[i].encode_full_into(one);
    std::memcpy(out.data() + offsets[i], one.data(), one.size());
  });
  return ids;
}

}  // namespace

ChainResult<bool> Chain::accept_block(const Block& block) {
  const Hash32 id = block.header.hash();
  auto it = index.find(id);
  if (it == index.end()) return std::unexpected(ChainError::parent_unknown());
  if (it->second.flags & FLAG_INVALID)
    return std::unexpected(ChainError::invalid("block is known to be invalid"));
  if (it->second.flags & FLAG_DATA) return std::unexpected(ChainError::already_known());

  // A wrong copy of the transactions does not condemn a header that may be sound. The ids
  // hashed for the root serve the connection too.
  std::vector<TxIds> ids = ids_and_encoding(block, encoded_block_);
  if (merkle_root_of(ids) != block.header.merkle_root)
    return std::unexpected(ChainError::invalid("merkle root mismatch"));
  const std::uint32_t height = it->second.height;
  if (auto ok = check_block_structure(block, height); !ok) {
    if (auto marked = mark_invalid(id); !marked) return std::unexpected(marked.error());
    return std::unexpected(ok.error());
  }

  // A block on the tip is most likely connected next, against the coin set as it stands:
  // its signatures can be checked while its row is written and its coins are moved. A pool
  // of one thread would run them only when the switch waits for them, as it checks anyway.
  std::unique_ptr<EarlyChecks> early;
  if (block.header.previous == tip_id() && pool_concurrency() > 1)
    early = EarlyChecks::start(db, params.genesis_hash, block, ids, height, seen_wtxids);

  const bool timely = wall_clock() < block.header.time + TIMELY_WINDOW;
  const std::uint8_t stored = FLAG_DATA | (timely ? FLAG_TIMELY : 0);
  {
    auto tx = db.begin_write(Durability::Lowered);
    if (!tx) return std::unexpected(store_error(tx.error()));
    auto put_block = tx->put("blocks", id.view(), encoded_block_);
    if (!put_block) return std::unexpected(store_error(put_block.error()));
    auto put_header = tx->put("headers", id.view(),
                              encode_header_record(block.header, height, stored));
    if (!put_header) return std::unexpected(store_error(put_header.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(store_error(done.error()));
  }
  index.find(id)->second.flags |= stored;
  last_block_instant = std::chrono::steady_clock::now();
  add_candidates(id);

  fresh_block_ = &block;
  fresh_block_id_ = id;
  fresh_ids_ = std::move(ids);
  fresh_checks_ = early.get();
  auto activated = activate_best_chain();
  fresh_block_ = nullptr;
  fresh_ids_.clear();
  fresh_checks_ = nullptr;
  if (!activated) return activated;
  if (is_invalid(id)) return std::unexpected(ChainError::invalid("block failed validation"));
  return activated;
}

}  // namespace klov
