// Threads of the node: started detached and never joined; mining workers hash at the
// lowest scheduling priority the platform has.
#pragma once

#include <functional>

namespace klov {

// Starts fn on a new detached thread. A thread that cannot be started is fatal:
// "failed to spawn thread" on standard error, then abort.
void spawn_detached(std::function<void()> fn);

// The calling thread runs only when nothing else wants the processor.
void set_lowest_priority();
// The calling thread runs at the ordinary priority again.
void set_normal_priority();

}  // namespace klov
