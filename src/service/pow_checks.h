// Proof-of-work checks of headers under way, shared by every caller of
// Node::submit_headers. Several peers often send the same headers at once; the second
// caller waits for the first one's verdict instead of working the header out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ser/bytes.h"

namespace klov {

class PowChecks {
 public:
  // What one caller does with a batch: check the headers at `mine` (indexes into the
  // batch) and wait for the verdicts in `theirs`, which other callers are working out.
  struct Claim {
    std::vector<std::size_t> mine;
    std::vector<std::promise<bool>> verdicts;  // one per entry of mine
    std::vector<std::shared_future<bool>> theirs;
    std::vector<Hash32> ids;  // of mine, for release
  };

  // Registers the headers nobody is checking as this caller's. The map holds at most
  // the batches being checked at one time, each bounded by its caller.
  Claim claim(std::span<const Hash32> ids);
  // Publishes the verdict of each claimed header (in the order of mine) at once, so that
  // no caller waits for another while holding claims of its own.
  static void publish(Claim& claim, std::span<const char> verdicts);
  // Forgets the claimed headers; called once they are in the index (or refused), so
  // that a later caller finds them there rather than checking them again.
  void release(const Claim& claim);
  // Counts the checks a caller really worked out, and gives their total (measurement).
  void count_checks(std::size_t n) { checked_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t checked() const { return checked_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::unordered_map<Hash32, std::shared_future<bool>> running_;  // keyed hashing
  std::atomic<std::uint64_t> checked_{0};
};

}  // namespace klov
