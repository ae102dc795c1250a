// The process-wide data-parallel pool (oneTBB): parallel maps over index ranges, used by
// signature checks, key derivation and header proof of work. Calls nest without deadlock.
#pragma once

#include <cstddef>
#include <functional>

namespace klov {

// Fixes the pool at one worker per logical processor (or `threads` when non-zero).
// Called once by the node at start-up; without it the pool sizes itself the same way.
void init_parallel_pool(std::size_t threads = 0);

// Logical processors of the machine, at least 1.
std::size_t logical_processors();

// Runs body(i) for every i in [0, n), spread over the pool; returns when all are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs body(i) over [0, n) until one call returns false; the others stop at their next
// index. Returns whether every call that ran returned true.
bool parallel_all(std::size_t n, const std::function<bool(std::size_t)>& body);

}  // namespace klov
