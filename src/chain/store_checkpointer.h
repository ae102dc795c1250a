// Copies the store's log into its main file on a thread of its own, through a second
// connection, so that no commit waits for the copy or for the main file's sync. SQLite's
// own checkpoint does the work: it syncs the log first, copies only frames of finished
// commits that no reader still needs, syncs the main file and only then marks the frames
// copied, so a crash at any moment leaves what a checkpoint on the writer's thread would.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace klov::detail {

class Checkpointer {
 public:
  // A second connection to the store's file at `path` (already in log mode) and its
  // thread; none when the connection cannot be made, and the writer then copies on its own.
  static std::unique_ptr<Checkpointer> start(const std::filesystem::path& path);
  // Waits for a copy under way, then closes the connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a copy soon; returns at once. Requests made while one runs are one request.
  void request();
  // While the lock lives, no copy runs on the thread: the writer's own checkpoints take it.
  std::unique_lock<std::mutex> pause();
  // How many of the log's first `frames` frames the last copy left in the main file, as
  // far as it can tell: 0 when it knew a longer log (the log has started afresh since).
  int copied_of(int frames) const;

 private:
  explicit Checkpointer(sqlite3* db) : db_(db) {}
  void run();

  sqlite3* db_;
  std::mutex copying_;  // held by the thread for each copy
  std::mutex flags_mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;  // guarded by flags_mutex_
  bool stop_ = false;    // guarded by flags_mutex_
  std::atomic<int> log_frames_{0}, copied_frames_{0};  // as the last copy reported them
  std::thread thread_;   // last: started once the rest is in place
};

}  // namespace klov::detail
