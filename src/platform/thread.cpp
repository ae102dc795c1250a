#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace klov {

void spawn_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// SCHED_IDLE rather than a nice value: an unprivileged thread may always return from it
// to the ordinary policy, which it may not do from a raised nice value.
void set_lowest_priority() {
  sched_param p{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
}

void set_normal_priority() {
  sched_param p{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
}

}  // namespace klov
