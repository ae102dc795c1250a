/*
 * Smooths the measured hash rate and picks the status text by the first test that matches.
 */
#include "miner/miner_state.h"

namespace klov {

void MinerState::sample_rate(bool mining, std::uint64_t h, double d) {
  std::lock_guard lock(rate_mutex_);
  const double fresh = d > 0 ? static_cast<double>(h) / d : 0.0;
  // A rate of 0.0 doubles as "no sample yet", so the first sample after a pause counts whole. From
  // 100, a fresh 200 gives 70 + 60 = 130.
  if (!mining) hash_rate_ = 0.0;
  else if (hash_rate_ == 0.0) hash_rate_ = fresh;
  else hash_rate_ = 0.7 * hash_rate_ + 0.3 * fresh;
}

std::string_view miner_status(bool generate, std::uint64_t peers, bool solo, bool checking,
                              bool synced) {
  if (!generate) return kStatusOff;
  if (peers == 0 && !solo) return kStatusWaitingForConnection;
  if (peers > 0 && checking) return kStatusChecking;
  if (!synced) return kStatusWaitingForChain;
  return kStatusMining;
}

}  // namespace klov
