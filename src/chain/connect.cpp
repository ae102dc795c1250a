// Chain switches: the one place where the coin set changes. A switch is one write
// transaction, so it is all or nothing.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "chain/chain.h"
#include "chain/checks.h"
#include "chain/early_checks.h"
#include "platform/parallel.h"

namespace klov {
namespace {

using Failure = Chain::SwitchFailure;

std::unexpected<Failure> db_failure(ChainError e) { return std::unexpected(Failure{std::move(e), {}}); }
std::unexpected<Failure> db_failure(const StoreError& e) { return db_failure(store_error(e)); }

// A block of table "blocks" inside the switch's transaction, checked against its key.
ChainResult<StoredBlock> read_stored_record(WriteTxn& tx, const Hash32& id) {
  auto bytes = tx.get("blocks", id.view());
  if (!bytes) return std::unexpected(store_error(bytes.error()));
  if (!*bytes) return std::unexpected(ChainError::database("block " + hash_to_hex(id) + " is missing"));
  return decode_stored_block(id, **bytes);
}

ChainResult<void> disconnect(WriteTxn& tx, const Hash32& id, Block& block_out) {
  auto stored = read_stored_record(tx, id);
  if (!stored) return std::unexpected(stored.error());
  const Block& block = stored->block;
  auto undo = tx.get("undo", id.view());
  if (!undo) return std::unexpected(store_error(undo.error()));
  if (!*undo) return std::unexpected(ChainError::database("undo data is missing"));

  // The record holds one entry per input, in block order, each keyed by the coin that
  // input spent: anything else is a damaged record, and putting it back would corrupt
  // the coin set.
  std::vector<const OutPoint*> spent;
  for (std::size_t t = 1; t < block.transactions.size(); ++t)
    for (const TxIn& in : block.transactions[t].inputs) spent.push_back(&in.prevout);
  const auto damaged = [] { return std::unexpected(ChainError::database("undo data is damaged")); };
  Reader r(**undo);
  std::size_t entries = 0;
  while (!r.empty()) {
    auto key = r.read_raw(36);
    if (!key) return std::unexpected(ChainError::database(key.error()));
    const ByteView key_bytes = *key;
    auto coin = read_coin(r);
    if (!coin) return std::unexpected(ChainError::database(coin.error()));
    if (entries == spent.size()) return damaged();
    const auto expected = coin_key(*spent[entries++]);
    if (!std::equal(key_bytes.begin(), key_bytes.end(), expected.begin())) return damaged();
    if (auto put = tx.put("coins", key_bytes, encode_coin(*coin)); !put)
      return std::unexpected(store_error(put.error()));
  }
  if (entries != spent.size()) return damaged();
  // Spent coins went back first, so an output made and spent inside the block ends absent.
  for (std::size_t t = 0; t < block.transactions.size(); ++t) {
    const Hash32& txid = stored->ids[t].txid;
    for (std::uint32_t i = 0; i < block.transactions[t].outputs.size(); ++i)
      if (auto gone = tx.remove("coins", coin_key({txid, i})); !gone)
        return std::unexpected(store_error(gone.error()));
  }
  block_out = std::move(stored->block);
  return {};
}

}  // namespace

std::expected<Chain::SwitchResult, Chain::SwitchFailure> Chain::switch_branch(
    std::span<const Hash32> down, std::span<const Hash32> up, bool quick) {
  auto tx = db.begin_write(quick ? Durability::Lowered : Durability::Full);
  if (!tx) return db_failure(tx.error());
  for (std::string_view table : {"coins", "undo", "blocks"})
    if (auto t = tx->open_table(table); !t) return db_failure(t.error());

  SwitchResult result;
  for (const Hash32& id : down) {
    Block block;
    if (auto ok = disconnect(*tx, id, block); !ok) return db_failure(ok.error());
    result.disconnected.push_back(std::move(block));
  }

  for (const Hash32& id : up) {
    // The block accept_block holds is the one it just stored, its ids already hashed: no
    // need to read it back, copy it or hash it again.
    const Block* block = nullptr;
    std::vector<TxIds> ids;
    EarlyChecks* early = nullptr;
    if (fresh_block_ && id == fresh_block_id_) {
      block = fresh_block_;
      ids = fresh_ids_;
      early = fresh_checks_;
    } else {
      auto stored = read_stored_record(*tx, id);
      if (!stored) return db_failure(stored.error());
      result.read.push_back(std::make_unique<Block>(std::move(stored->block)));
      block = result.read.back().get();
      ids = std::move(stored->ids);
    }
    const IndexEntry& e = must_entry(id);
    const std::uint32_t h = e.height;
    const std::uint64_t mtp = median_of_times(ancestor_times(e.header.previous));
    auto rule = [&](std::string text) {
      return std::unexpected(Failure{ChainError::invalid(std::move(text)), id});
    };

    Amount fees = 0;
    Bytes undo;
    struct Pending {
      const Transaction* tx;
      std::vector<Coin> spent;
    };
    // Each transaction's signatures are checked on the pool as soon as its coins are taken,
    // while this thread goes on with the coin set; the checks' verdict is read only after
    // every other rule of the block passed, so the outcome is the same as checking last.
    std::vector<Pending> pending;
    pending.reserve(block->transactions.size());  // the checks hold on to the entries
    std::vector<std::size_t> checked_early;  // transactions whose early verdict stands
    std::optional<ChainError> bad;
    std::mutex bad_mutex;
    BackgroundTasks checks;
    for (std::size_t t = 0; t < block->transactions.size(); ++t) {
      const Transaction& txn = block->transactions[t];
      const bool coinbase = t == 0;
      const Hash32& txid = ids[t].txid;
      const Hash32& wtxid = ids[t].wtxid;
      if (!coinbase) {
        if (!is_final(txn, h, mtp)) return rule("transaction is not final");
        std::vector<Coin> spent;
        spent.reserve(txn.inputs.size());
        bool as_early = early != nullptr;
        for (const TxIn& in : txn.inputs) {
          const auto key = coin_key(in.prevout);
          auto taken = tx->take("coins", key);
          if (!taken) return db_failure(taken.error());
          if (!*taken) return rule("spends a missing or already spent coin");
          auto coin = decode_coin(**taken);
          if (!coin) return db_failure(ChainError::database(coin.error()));
          as_early = as_early && early->looked_up_as(t, spent.size(), **taken);
          write_raw(undo, key);
          write_raw(undo, **taken);
          spent.push_back(std::move(*coin));
        }
        auto fee = check_input_values(txn.outputs, spent, h);
        if (!fee) return std::unexpected(Failure{fee.error(), id});
        fees += *fee;
        if (fees > MAX_MONEY) return rule("fees out of range");
        // The pool's transactions need no check; one checked early against exactly the
        // coins taken here keeps that verdict.
        const bool unchecked = !seen_wtxids.contains(wtxid);
        if (unchecked && as_early) {
          checked_early.push_back(t);
        } else if (unchecked) {
          const Pending* entry = &pending.emplace_back(Pending{&txn, std::move(spent)});
          checks.run([this, entry, &bad, &bad_mutex] {
            {
              std::lock_guard lock(bad_mutex);
              if (bad) return;
            }
            auto ok = verify_signatures(params.genesis_hash, *entry->tx, entry->spent);
            if (ok) return;
            std::lock_guard lock(bad_mutex);
            if (!bad) bad = ok.error();
          });
        }
      }
      for (std::uint32_t i = 0; i < txn.outputs.size(); ++i) {
        const TxOut& o = txn.outputs[i];
        const Coin coin{h, coinbase, o.value, o.version, o.program};
        if (auto put = tx->put("coins", coin_key({txid, i}), encode_coin(coin)); !put)
          return db_failure(put.error());
      }
    }

    Amount paid = 0;
    for (const TxOut& o : block->transactions[0].outputs) paid += o.value;
    if (paid > fees + params.block_subsidy(h)) return rule("coinbase pays too much");

    checks.wait();
    if (bad) return std::unexpected(Failure{*bad, id});
    for (std::size_t t : checked_early)
      if (auto ok = early->verdict(t); !ok) return std::unexpected(Failure{ok.error(), id});

    if (auto put = tx->put("undo", id.view(), undo); !put) return db_failure(put.error());
    result.connected.push_back(block);
    result.connected_ids.push_back(std::move(ids));
  }

  if (auto put = tx->put("meta", as_bytes("tip"), up.back().view()); !put)
    return db_failure(put.error());
  if (auto done = tx->commit(); !done) return db_failure(done.error());
  return result;
}

}  // namespace klov
