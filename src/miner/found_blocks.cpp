/*
 * Passes blocks through a first-in, first-out queue, so one running count of finished blocks
 * answers for any ticket: with two done, tickets 1 and 2 are submitted and 3 still waits.
 */
#include "miner/found_blocks.h"

namespace klov {

std::uint64_t FoundBlocks::hand_over(Block block) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
    ticket = ++handed_over_;
  }
  // Takers and ticket waiters share one condition, so waking a single thread could wake the wrong
  // kind.
  changed_.notify_all();
  return ticket;
}

bool FoundBlocks::wait_submitted(std::uint64_t ticket, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return submitted_ >= ticket; });
}

std::optional<Block> FoundBlocks::take(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
  // The wait also succeeds past the deadline if a block is queued; that block stays queued for a
  // later call.
  if (Clock::now() >= deadline) return std::nullopt;
  Block block = std::move(queue_.front());
  queue_.pop_front();
  return block;
}

void FoundBlocks::mark_submitted() {
  {
    std::lock_guard lock(mutex_);
    ++submitted_;
  }
  changed_.notify_all();
}

}  // namespace klov
