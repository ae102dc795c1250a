#include "platform/parallel.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#ifdef KLOV_TSAN_ORDER
#include <sanitizer/tsan_interface.h>
#endif

namespace klov {
namespace {
std::unique_ptr<tbb::global_control> g_pool_size;

// Debian's libtbb is not built for ThreadSanitizer, and in its builds this file is not
// either (the header half of oneTBB is compiled here), so the order the pool keeps is
// invisible to it: without these edges every value a body writes and its caller reads
// afterwards looks like a race. The caller's work before a loop comes before every body,
// and every body before the caller's work after it; bodies get no order among
// themselves, so a race between two of them still shows. Nothing in other builds.
class LoopOrder {
 public:
#ifdef KLOV_TSAN_ORDER
  void begin() { __tsan_release(&start_); }
  void enter() { __tsan_acquire(&start_); }
  void leave() { __tsan_release(&end_); }
  void finish() { __tsan_acquire(&end_); }

 private:
  char start_ = 0, end_ = 0;
#else
  void begin() {}
  void enter() {}
  void leave() {}
  void finish() {}
#endif
};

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
  LoopOrder order;
  order.begin();
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    order.enter();
    body(i);
    order.leave();
  });
  order.finish();
}

bool parallel_all(std::size_t n, const std::function<bool(std::size_t)>& body) {
  std::atomic<bool> ok{true};
  LoopOrder order;
  order.begin();
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (!ok.load(std::memory_order_relaxed)) return;
    order.enter();
    if (!body(i)) ok.store(false, std::memory_order_relaxed);
    order.leave();
  });
  order.finish();
  return ok.load();
}

struct BackgroundTasks::Group {
  tbb::task_group tasks;
  std::unique_ptr<LoopOrder> order = std::make_unique<LoopOrder>();
};

BackgroundTasks::BackgroundTasks() : group_(std::make_unique<Group>()) {}

BackgroundTasks::~BackgroundTasks() {
  // A task group destroyed unwaited throws; cancel first so the wait is short.
  group_->tasks.cancel();
  group_->tasks.wait();
  group_->order->finish();
}

void BackgroundTasks::run(std::function<void()> task) {
  // An edge from the caller's work so far to this task.
  LoopOrder* order = group_->order.get();
  order->begin();
  group_->tasks.run([order, task = std::move(task)] {
    order->enter();
    task();
    order->leave();
  });
}

void BackgroundTasks::wait() {
  group_->tasks.wait();
  group_->order->finish();
}

}  // namespace klov
