// Waiting in a test for what another thread or process does: polled until it holds, with
// a limit that only a hang reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace klov::test {

// How long to wait for what a hashing thread at the lowest priority does. It runs only when
// a processor has nothing else to do, so on a machine loaded far past its processors its
// block, its end and the end of a program that mined took minutes (four after a kill).
// Only a thread that never does it waits this long.
inline constexpr std::chrono::seconds kLowPriorityLimit{600};

// Polls until the condition holds, for at most `limit`, looking every `every` (longer
// where each look asks a program).
inline bool eventually_within(std::chrono::milliseconds limit, const std::function<bool()>& condition,
                              std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Polls until the condition holds, for at most 10 s.
inline bool eventually(const std::function<bool()>& condition) {
  return eventually_within(std::chrono::seconds(10), condition);
}

}  // namespace klov::test
