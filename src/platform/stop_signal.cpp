#include "platform/stop_signal.h"

#include <signal.h>

namespace klov {
namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};

// Only a lock-free atomic store: nothing else is safe inside a signal handler.
extern "C" void on_stop_signal(int) {
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
}

}  // namespace

void request_stop_on_signals(std::atomic<bool>* flag) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  g_flag.store(flag);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace klov
