#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace klov {

std::expected<void, std::string> start_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void spawn_detached(std::function<void()> fn) {
  if (start_detached(std::move(fn))) return;
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

// SCHED_IDLE rather than nice 19: a fifth of its weight beside ordinary threads. Neither
// can be left without privilege.
std::expected<void, std::string> set_lowest_priority() {
  sched_param p{};
  if (int err = pthread_setschedparam(pthread_self(), SCHED_IDLE, &p); err != 0)
    return std::unexpected(std::system_category().message(err));
  return {};
}

}  // namespace klov
