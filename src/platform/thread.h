// Threads of the node: started detached and never joined; mining workers hash at the
// lowest scheduling priority the platform has.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace klov {

// Starts fn on a new detached thread; fails with the system's text when the system
// will not start one (fn is then dropped without running).
std::expected<void, std::string> start_detached(std::function<void()> fn);

// start_detached for threads the program cannot do without: a failure is fatal,
// "failed to spawn thread" on standard error, then abort.
void spawn_detached(std::function<void()> fn);

// The calling thread runs only when nothing else wants the processor, from now to its
// end: without privilege (a per-user niceness limit of 0, the default) the system refuses
// to raise a thread's priority again. A thread that lowers itself therefore leaves every
// duty that holds a lock others wait for to a thread of ordinary priority. Fails with the
// system's text; the thread's priority is unchanged then.
std::expected<void, std::string> set_lowest_priority();

}  // namespace klov
