#include "platform/parallel.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace klov {
namespace {
std::unique_ptr<tbb::global_control> g_pool_size;
}  // namespace

std::size_t logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void init_parallel_pool(std::size_t threads) {
  if (threads == 0) threads = logical_processors();
  g_pool_size = std::make_unique<tbb::global_control>(
      tbb::global_control::max_allowed_parallelism, threads);
}

std::size_t pool_concurrency() {
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::max<std::size_t>(1, std::min(allowed, arena));
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { body(i); });
}

bool parallel_all(std::size_t n, const std::function<bool(std::size_t)>& body) {
  std::atomic<bool> ok{true};
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (!ok.load(std::memory_order_relaxed)) return;
    if (!body(i)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

struct BackgroundTasks::Group {
  tbb::task_group tasks;
};

BackgroundTasks::BackgroundTasks() : group_(std::make_unique<Group>()) {}

BackgroundTasks::~BackgroundTasks() {
  // A task group destroyed unwaited throws; cancel first so the wait is short.
  group_->tasks.cancel();
  group_->tasks.wait();
}

void BackgroundTasks::run(std::function<void()> task) { group_->tasks.run(std::move(task)); }

void BackgroundTasks::wait() { group_->tasks.wait(); }

}  // namespace klov
