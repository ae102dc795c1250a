// The chain's view of rule deployments: states at a block, and the upgrade warning.
#include "chain/chain.h"

namespace klov {

WindowSummary Chain::deployment_window_summary(const Hash32& id) const {
  const IndexEntry& e = must_entry(id);
  return {median_time_past(id), e.height, e.header.version, e.header.previous};
}

// The klov:: prefix is needed, as an unqualified call would find this two-argument member instead
// of the free function.
DeploymentState Chain::deployment_state(const Deployment& d, const Hash32& id) {
  return klov::deployment_state(d, params.deployment_window, params.deployment_threshold, id,
                                deployment_cache,
                                [this](const Hash32& at) { return deployment_window_summary(at); });
}

std::vector<std::pair<std::string, std::string>> Chain::deployment_rows() {
  std::vector<std::pair<std::string, std::string>> rows;
  const Hash32 tip = tip_id();
  for (const Deployment& d : params.deployments)
    rows.emplace_back(d.name, std::string(deployment_state_text(deployment_state(d, tip))));
  return rows;
}

void Chain::update_upgrade_warning() {
  // With nothing above genesis there are no blocks to sample.
  if (active.size() <= 1) {
    upgrade_needed = false;
    return;
  }
  const std::uint32_t unassigned = unassigned_version_bits(params.deployments);
  std::size_t counted = 0;
  // Samples the newest 100 blocks and leaves genesis out: with 201 active blocks it covers heights
  // 200 down to 101. As lowest is at least 1, the unsigned h cannot wrap below zero.
  const std::size_t lowest = active.size() > 101 ? active.size() - 100 : 1;
  for (std::size_t h = active.size() - 1; h >= lowest; --h)
    if (version_needs_upgrade(must_entry(active[h]).header.version, unassigned)) ++counted;
  // The bar stays at 51 blocks even when fewer than 100 were sampled, so a chain with 50 blocks or
  // fewer above genesis cannot raise the warning.
  upgrade_needed = counted > 50;
}

}  // namespace klov
