// On this platform a termination request (Ctrl+C in a terminal, SIGTERM from a service
// manager or a test) asks the program to stop as if its window had been closed, so the
// wallet is saved and chain.db made durable instead of the process dying mid-write.
#pragma once

#include <atomic>

namespace klov {

// From now on SIGINT and SIGTERM set *flag. The flag must outlive the process.
void request_stop_on_signals(std::atomic<bool>* flag);

}  // namespace klov
