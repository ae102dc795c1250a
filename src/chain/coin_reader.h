// The coin set read on a store connection of its own, so that a transaction's inputs can
// be judged without the chain lock: a transaction refused for its coins (missing, of an
// unknown type, immature, overspent, paying too little) costs the lock only its precheck.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "chain/chain.h"
#include "chain/store.h"

namespace klov {

// A second view of chain.db for coin reads, thread-safe: its own mutex takes the callers
// one at a time, and no other lock is ever taken inside it.
class CoinReader {
 public:
  // None when the file cannot be opened a second time; the chain's own reads then serve.
  static std::unique_ptr<CoinReader> open(const std::filesystem::path& path);

  // The refusal that check_pool_inputs gives on coins of the precheck's tip, read in one
  // read transaction: the refusal Chain::accept_to_mempool would have given at the
  // moment of the precheck. None when the transaction passes those steps, when the store
  // has moved to another tip since, or when a read fails (the chain's reads then judge).
  // Requires: no chain lock held (none is needed).
  std::optional<ChainError> refusal(const Transaction& tx, const PoolPrecheck& pre);

  // While the lock lives no read runs: a read transaction left open would keep the
  // owner's full checkpoint (Chain::flush) from emptying the log.
  std::unique_lock<std::mutex> pause() { return std::unique_lock(mutex_); }

  explicit CoinReader(Store store) : store_(std::move(store)) {}

 private:
  std::mutex mutex_;
  Store store_;  // guarded by mutex_
};

}  // namespace klov
