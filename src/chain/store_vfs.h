// The store's file layer under SQLite: the system's own (unix) layer, except that runs of
// consecutive writes to the main file and to the log are gathered into large writes. A
// commit of a 4 MB block is about a thousand page frames, each written by SQLite as two
// small writes; gathered, they are a handful.
//
// What is gathered reaches the system before anything depends on it: before every other
// operation on that file (read, sync, truncate, size, locks, file controls, close), after
// the frame that completes a commit in the log, and when `flush_log` is called. A process
// killed after a commit returned therefore loses nothing of it, as without gathering; only
// the bytes of a commit still being written can be in memory, and those a crash drops
// anyway. A write that fails late is reported by the operation that made it happen.
//
// Reads of the log that go on frame after frame, as a checkpoint's and a recovery's do,
// are served from one larger read ahead; any write or truncation of the log drops it.
#pragma once

#include <sqlite3.h>

namespace klov::detail {

// The layer's name for sqlite3_open_v2, registered on first use; null when it cannot be.
const char* gathering_vfs();

// Hands whatever is still gathered for the log of the connection's main database to the
// system: SQLITE_OK, or the failed write's code.
int flush_log(sqlite3* db);

// Forgets what was read ahead of the connection's log. Another connection that writes the
// log (starting it afresh from its beginning) makes it stale.
void drop_log_read_ahead(sqlite3* db);

// Asks the system to start writing the log to the disk now, without waiting for it: the
// next sync then finds most of it written. Changes nothing of what a crash keeps. Linux
// only; elsewhere it does nothing.
void start_log_writeback(sqlite3* db);

}  // namespace klov::detail
