// The miner's part of the Node: the current job, counters and flags that the controller,
// the workers, the window and the RPC share. The threads themselves live with the Node
// (src/service), since they hand found blocks to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "miner/found_blocks.h"
#include "types/block.h"
#include "types/u256.h"

namespace klov {

// A block template ready for hashing, immutable once published.
struct MiningJob {
  Block block;                 // nonce 0
  std::uint64_t generation;    // MinerState::generation when it was built
  U256 target;
};

inline constexpr std::string_view kStatusOff = "Off";
inline constexpr std::string_view kStatusWaitingForConnection = "Waiting for a connection";
inline constexpr std::string_view kStatusChecking = "Checking for new blocks";
inline constexpr std::string_view kStatusWaitingForChain = "Waiting for the block chain";
inline constexpr std::string_view kStatusMining = "Mining";

class MinerState {
 public:
  // The current job; empty while not mining. Guarded by job_mutex (the one
  // reader-writer lock: the controller writes, the workers read).
  std::shared_ptr<const MiningJob> job;
  mutable std::shared_mutex job_mutex;

  std::atomic<unsigned> threads{1};  // workers with an index below it may hash
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> hashes{0};  // since the controller's last sample
  std::atomic<bool> generate{false};     // mining switched on
  std::atomic<bool> new_block{false};    // a new job is wanted at once
  std::atomic<bool> solo{false};         // mine without peers
  FoundBlocks found;                     // the workers' blocks, for the controller to submit

  std::string status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_status(std::string_view s) {
    std::lock_guard lock(status_mutex_);
    status_ = s;
  }
  double hash_rate() const {
    std::lock_guard lock(rate_mutex_);
    return hash_rate_;
  }
  // One rate sample of h hashes over d seconds: 0 unless mining; the first sample sets the
  // rate, later ones blend 0.7 old and 0.3 new.
  void sample_rate(bool mining, std::uint64_t h, double d);

  std::shared_ptr<const MiningJob> current_job() const {
    std::shared_lock lock(job_mutex);
    return job;
  }
  void publish(std::shared_ptr<const MiningJob> next) {
    std::unique_lock lock(job_mutex);
    job = std::move(next);
  }

 private:
  mutable std::mutex status_mutex_;
  std::string status_{kStatusOff};
  mutable std::mutex rate_mutex_;
  double hash_rate_ = 0.0;
};

// The status text for one controller pass, tested in this order.
std::string_view miner_status(bool generate, std::uint64_t peers, bool solo, bool checking,
                              bool synced);

}  // namespace klov
