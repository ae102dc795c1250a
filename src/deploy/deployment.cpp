/*
 * Derives the rule state for a block's children by replaying whole windows. deployment_state walks
 * back from the last completed window until it meets a cached result, a window ending before the
 * start time or the chain's first window. It then goes forward, at most one transition per window,
 * and caches each result for later calls. The version helpers share the test for the 001 prefix,
 * and unassigned_version_bits supplies the mask that version_needs_upgrade takes.
 */
#include "deploy/deployment.h"

#include <cstdlib>

namespace klov {

std::string_view deployment_state_text(DeploymentState state) {
  switch (state) {
    case DeploymentState::Defined: return "Defined";
    case DeploymentState::Started: return "Started";
    case DeploymentState::LockedIn: return "LockedIn";
    case DeploymentState::Active: return "Active";
    case DeploymentState::Failed: return "Failed";
  }
  return "Defined";
}

// `bit` must be below 32, or the shift is undefined. Version 0x20000004 signals bit 2; version 4
// lacks the prefix and signals nothing.
bool is_signalling(std::uint32_t version, std::uint8_t bit) {
  return (version & 0xE0000000) == 0x20000000 && ((version >> bit) & 1) != 0;
}

std::uint32_t unassigned_version_bits(const std::vector<Deployment>& deployments) {
  std::uint32_t known = 0;
  for (const Deployment& d : deployments) {
    // A bit outside the version mask is a broken parameter set, not an input.
    if (d.bit > 31) std::abort();
    known |= std::uint32_t(1) << d.bit;
  }
  // With bits 0 and 2 in use, known is 5 and the result is 0x1FFFFFFA.
  return 0x1FFFFFFF & ~known;
}

bool version_needs_upgrade(std::uint32_t version, std::uint32_t unassigned_bits) {
  return (version & 0xE0000000) != 0x20000000 || (version & unassigned_bits) != 0;
}

DeploymentState deployment_state(const Deployment& d, std::uint32_t window,
                                 std::uint32_t threshold, const Hash32& id,
                                 DeploymentCache& cache, const SummaryFn& summary) {
  if (d.bit > 31) std::abort();
  auto back = [&](Hash32 at, std::uint64_t steps) {
    for (; steps > 0; --steps) at = summary(at).previous;
    return at;
  };

  // The end of the window before the child's window.
  const std::uint32_t h = summary(id).height;
  // Needs a nonzero window. With window 100 and h 250 the child is at 251, so 51 steps back reach
  // height 199; at h 199 the block itself is the end.
  const std::uint64_t to_end = (std::uint64_t(h) + 1) % window;
  // Only true while the child is still in the first window, which has no completed window before
  // it.
  if (to_end > h) return DeploymentState::Defined;
  Hash32 end = back(id, to_end);

  // Walk back to a window whose state is known, remembering the ends to compute.
  std::vector<std::pair<Hash32, WindowSummary>> pending;
  DeploymentState state = DeploymentState::Defined;
  while (true) {
    if (auto hit = cache.find({d.bit, end}); hit != cache.end()) {
      state = hit->second;
      break;
    }
    WindowSummary s = summary(end);
    if (s.median_time_past < d.start) {
      cache[{d.bit, end}] = DeploymentState::Defined;
      state = DeploymentState::Defined;
      break;
    }
    pending.emplace_back(end, s);
    // The first window has no predecessor, so the replay starts from Defined.
    if (s.height == window - 1) break;
    end = back(end, window);
  }

  // Forward, oldest window first.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const auto& [block, s] = *it;
    const std::uint64_t mtp = s.median_time_past;
    switch (state) {
      case DeploymentState::Defined:
        // Timeout is tested first: a window ending past it fails the deployment without a Started
        // phase.
        if (mtp >= d.timeout) state = DeploymentState::Failed;
        else if (mtp >= d.start) state = DeploymentState::Started;
        break;
      case DeploymentState::Started: {
        std::uint32_t count = 0;
        Hash32 at = block;
        // Starts at the window's end block, so exactly this window is counted; the last `previous`
        // is never looked up.
        for (std::uint32_t i = 0; i < window; ++i) {
          WindowSummary b = summary(at);
          if (is_signalling(b.version, d.bit)) ++count;
          at = b.previous;
        }
        // Enough signals win even when this window also ends past the timeout.
        if (count >= threshold) state = DeploymentState::LockedIn;
        else if (mtp >= d.timeout) state = DeploymentState::Failed;
        break;
      }
      case DeploymentState::LockedIn:
        // LockedIn lasts one window, whatever its blocks signal.
        state = DeploymentState::Active;
        break;
      case DeploymentState::Active:
      case DeploymentState::Failed:
        break;
    }
    cache[{d.bit, block}] = state;
  }
  return state;
}

}  // namespace klov
