// The two figures of the About dialog that follow from the subsidy rule alone.
#pragma once

#include <cstdint>

#include "types/amount.h"

namespace klov {

// The subsidies of the blocks at heights 1 to tip_height, summed by halving periods of
// the given interval (never 0): the sum of Params::block_subsidy over those heights.
Amount mined_so_far(std::uint32_t tip_height, std::uint32_t halving_interval);

}  // namespace klov
