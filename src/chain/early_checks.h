// Signature checks of a block that extends the active tip, started on the pool before the
// block's row is written, against its spent coins as the coin set holds them then. The
// block's 4 MB row and the coin work of its connection then run beside the checks instead
// of before them.
//
// The switch that connects the block keeps an early verdict only for a transaction whose
// spent coins it takes byte for byte as they were looked up here; it checks any other
// transaction itself, as it would without this. A verdict depends on nothing but the
// transaction and those coins, so a block is judged exactly as it would be otherwise,
// whatever happened to the coin set in between.
//
// Requires: the chain lock held from start to destruction; the block outlives the object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "chain/chain.h"
#include "chain/store.h"
#include "platform/parallel.h"

namespace klov {

class EarlyChecks {
 public:
  // Looks up the coins that every transaction of `block` (at `height`, with these ids)
  // outside `seen` spends, and hands the checks of each whose coins were all found to the
  // pool. An input spending an output of an earlier transaction of the block takes that
  // output, as the switch does. None when no transaction is left to check or the lookups
  // fail: the switch then checks everything, as it would anyway.
  static std::unique_ptr<EarlyChecks> start(const Store& db, const Hash32& chain_id,
                                            const Block& block, std::span<const TxIds> ids,
                                            std::uint32_t height,
                                            const std::unordered_set<Hash32>& seen);

  EarlyChecks(const EarlyChecks&) = delete;
  EarlyChecks& operator=(const EarlyChecks&) = delete;
  // Drops the checks not yet begun and waits for the running ones.
  ~EarlyChecks() = default;

  // Whether transaction t was handed to the pool and input `input` of it was looked up as
  // exactly these bytes.
  bool looked_up_as(std::size_t t, std::size_t input, ByteView coin) const;
  // The verdict of transaction t, which looked_up_as found checked; waits for every check.
  ChainResult<void> verdict(std::size_t t);

 private:
  EarlyChecks() = default;

  struct Spend {
    std::vector<Bytes> coins;          // as looked up, in input order; empty: not checked
    std::optional<ChainError> failure;  // written by its check before wait() returns
  };
  std::vector<Spend> spends_;  // by transaction; sized once, the checks point into it
  bool waited_ = false;
  BackgroundTasks checks_;  // last: destroyed first, before what the checks read
};

}  // namespace klov
