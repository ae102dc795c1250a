// The store's file layer under SQLite: the system's own (unix) layer, except that the
// frames SQLite appends to the log are gathered into large writes. A commit of a 4 MB
// block is about a thousand page frames, each written by SQLite as two small writes;
// gathered, they are a handful.
//
// What the layer promises SQLite:
// - A write it answers as done is never dropped while SQLite may count it: the gathered
//   bytes stay until the system has taken them, or until their transaction has been
//   rolled back (drop_held_log). A failed hand-over keeps them, and each call that needs
//   them (a read of their range, a sync, a write elsewhere in the log) tries again and,
//   while it fails, fails with the system's error as the unix layer's write gives it:
//   SQLITE_FULL for a full disk (ENOSPC), SQLITE_IOERR_WRITE for any other.
// - A write that fails is not held: SQLite sees the log as the unix layer would leave it.
// - The frame that completes a commit reaches the system within the write that carries
//   it, so a commit SQLite reports (and shows to other connections) is wholly in the
//   system's hands, and a commit whose last write failed never lands later. Only frames
//   of a commit still being written are ever held; a crash drops those anyway, so a
//   process killed at any moment loses nothing the unix layer would have kept.
// - Only appends are gathered: a write that does not begin where the log's last write
//   ended (a rewrite of earlier frames, the log starting afresh) goes straight through,
//   after what is held. The main file and every other file are written straight through.
// - Calls that do not need the held bytes (locks, file controls, the file's size, which
//   counts them) never write, so no error reaches SQLite from a call whose error it may
//   ignore. Closing hands them on a last time; failing, it can drop only frames of a
//   commit that never completed.
//
// Reads of the log that go on frame after frame, as a checkpoint's and a recovery's do,
// are served from one larger read ahead; any write or truncation of the log drops it.
#pragma once

#include <sqlite3.h>

namespace klov::detail {

// The layer's name for sqlite3_open_v2, registered on first use; null when it cannot be.
const char* gathering_vfs();

// Hands whatever is still gathered for the log of the connection's main database to the
// system: SQLITE_OK, or the failed write's code (the bytes are kept).
int flush_log(sqlite3* db);

// Forgets what is still held for the log of the connection's main database. Only once a
// write transaction has been rolled back: a commit hands its frames on within its last
// write, so whatever is held then belongs to the transaction rolled back, whose frames
// SQLite no longer counts. Kept, they would fail a later commit that writes nothing, or
// need room on the disk that the next transaction's frames, written over them, do not.
void drop_held_log(sqlite3* db);

// Forgets what was read ahead of the connection's log. Another connection that writes the
// log (starting it afresh from its beginning) makes it stale.
void drop_log_read_ahead(sqlite3* db);

// Asks the system to start writing the log to the disk now, without waiting for it: the
// next sync then finds most of it written. Changes nothing of what a crash keeps. Linux
// only; elsewhere it does nothing.
void start_log_writeback(sqlite3* db);

}  // namespace klov::detail
