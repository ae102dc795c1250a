#include "platform/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

namespace klov {
namespace {

// The processors this process may run on: fewer than the machine's under taskset or a
// container's processor set, and the pool can use no more.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return logical_processors();
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

TEST(Parallel, PoolConcurrencyFollowsThePinnedSize) {
  const std::size_t usable = std::min(logical_processors(), usable_processors());
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, logical_processors()}) {
    init_parallel_pool(threads);
    EXPECT_EQ(pool_concurrency(), std::min(threads, usable)) << threads;
  }
  init_parallel_pool(0);
  EXPECT_EQ(pool_concurrency(), usable);
}

}  // namespace
}  // namespace klov
