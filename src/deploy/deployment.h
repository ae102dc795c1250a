// The state machine of rule deployments that miners signal in block versions, window by
// window. It reads blocks only through a summary callback, so it knows nothing of the
// chain that holds them; the chain wraps it with its index and cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "params/params.h"

namespace klov {

enum class DeploymentState : std::uint8_t { Defined, Started, LockedIn, Active, Failed };

// "Defined", "Started", "LockedIn", "Active" or "Failed".
std::string_view deployment_state_text(DeploymentState state);

// What the state machine needs of one block.
struct WindowSummary {
  std::uint64_t median_time_past = 0;
  std::uint32_t height = 0;
  std::uint32_t version = 0;
  Hash32 previous;
};

// (deployment bit, id of a window's end block) to the state of the window after it.
// The state depends only on the chain up to that block, so entries stay true across
// reorganisations and are never pruned.
using DeploymentCache = std::map<std::pair<std::uint8_t, Hash32>, DeploymentState>;

using SummaryFn = std::function<WindowSummary(const Hash32&)>;

// The state that applies to the children of block `id`. `window` and `threshold` are the
// network's deployment window and lock-in threshold; `summary` must answer for `id` and
// every ancestor. Fills the cache on the way.
DeploymentState deployment_state(const Deployment& d, std::uint32_t window,
                                 std::uint32_t threshold, const Hash32& id,
                                 DeploymentCache& cache, const SummaryFn& summary);

// Version with the top three bits 001 and the deployment's bit set.
bool is_signalling(std::uint32_t version, std::uint8_t bit);

// The low 29 version bits that no deployment of the list uses.
std::uint32_t unassigned_version_bits(const std::vector<Deployment>& deployments);

// A block counts towards the upgrade warning when its version is not of the 001 form or
// sets a bit that no deployment of this release knows.
bool version_needs_upgrade(std::uint32_t version, std::uint32_t unassigned_bits);

}  // namespace klov
