/*
 * Sets the worker pool to several sizes in turn and checks that the reported concurrency is capped
 * at the processor count, with 0 choosing that count.
 */
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace klov {
namespace {

TEST(Parallel, PoolConcurrencyFollowsThePinnedSize) {
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, logical_processors()}) {
    init_parallel_pool(threads);
    EXPECT_EQ(pool_concurrency(), std::min(threads, logical_processors())) << threads;
  }
  init_parallel_pool(0);
  EXPECT_EQ(pool_concurrency(), logical_processors());
}

}  // namespace
}  // namespace klov
