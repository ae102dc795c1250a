// Ending a node that a test started.
#pragma once

#include <gtest/gtest.h>

#include "eventually.h"
#include "service/node.h"

namespace klov::test {

// Shuts the node down and waits until every thread has let go of it: for kLowPriorityLimit
// where its miner hashed.
inline void stop_node(NodeHandle& node, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  node->shutdown();
  EXPECT_TRUE(eventually_within(limit, [&] { return node.use_count() == 1; }));
  node.reset();
}

}  // namespace klov::test
