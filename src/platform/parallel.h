// The process-wide data-parallel pool (oneTBB): parallel maps over index ranges, used by
// signature checks, key derivation and header proof of work. Calls nest without deadlock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace klov {

// Fixes the pool at one worker per logical processor (or `threads` when non-zero).
// Called once by the node at start-up; without it the pool sizes itself the same way.
void init_parallel_pool(std::size_t threads = 0);

// Logical processors of the machine, at least 1.
std::size_t logical_processors();

// How many threads the pool runs work on, the caller's included: 1 when all of it runs on
// the caller's thread.
std::size_t pool_concurrency();

// Runs body(i) for every i in [0, n), spread over the pool; returns when all are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs body(i) over [0, n) until one call returns false; the others stop at their next
// index. Returns whether every call that ran returned true.
bool parallel_all(std::size_t n, const std::function<bool(std::size_t)>& body);

// Tasks handed to the pool to run while the caller goes on with its own work. With a pool
// of one thread they run inside wait(). Leaving scope without wait() drops the tasks not
// yet started and waits for the running ones, so nothing outlives what they read.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void run(std::function<void()> task);
  // Returns once every task handed in so far has finished.
  void wait();

 private:
  struct Group;
  std::unique_ptr<Group> group_;
};

}  // namespace klov
