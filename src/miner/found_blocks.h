// Found blocks on their way from the mining workers to the controller, which submits
// them. The workers hash at the lowest priority and may not raise it again; submitting
// holds the chain lock, and a lock held at the lowest priority keeps every other thread
// that wants it waiting for as long as the processors are busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "types/block.h"

namespace klov {

class FoundBlocks {
 public:
  using Clock = std::chrono::steady_clock;

  // A worker's block, queued for the controller; the ticket names it for
  // wait_submitted. A worker queues one block at a time, so the queue holds at most one
  // block per worker.
  std::uint64_t hand_over(Block block);

  // Whether the block of `ticket` has been submitted, waiting at most `limit` for it.
  bool wait_submitted(std::uint64_t ticket, std::chrono::milliseconds limit);

  // The controller: the oldest queued block, waiting for one until `deadline`; none once
  // the deadline has passed, even with blocks queued, so that a pass is never put off.
  std::optional<Block> take(Clock::time_point deadline);

  // The controller: the block it took last has been submitted (or refused).
  void mark_submitted();

 private:
  std::mutex mutex_;  // held only to queue, take or count; never with another lock
  std::condition_variable changed_;
  std::deque<Block> queue_;        // guarded by mutex_
  std::uint64_t handed_over_ = 0;  // guarded by mutex_; the last ticket given
  std::uint64_t submitted_ = 0;    // guarded by mutex_; tickets up to it are done
};

}  // namespace klov
