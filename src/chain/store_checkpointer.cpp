#include "chain/store_checkpointer.h"

#include "chain/store_vfs.h"

namespace klov::detail {

std::unique_ptr<Checkpointer> Checkpointer::start(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      gathering_vfs()) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // NORMAL: a checkpoint still syncs the log before it copies and the main file after.
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 0);
  std::unique_ptr<Checkpointer> c(new Checkpointer(db));
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(flags_mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close(db_);
}

void Checkpointer::request() {
  {
    std::lock_guard lock(flags_mutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

std::unique_lock<std::mutex> Checkpointer::pause() { return std::unique_lock(copying_); }

void Checkpointer::run() {
  while (true) {
    {
      std::unique_lock lock(flags_mutex_);
      wake_.wait(lock, [&] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
    }
    std::lock_guard copying(copying_);
    // The writer may have started the log afresh since the last copy: what this
    // connection read ahead of it then is stale.
    drop_log_read_ahead(db_);
    // A busy log (the writer's own checkpoint, a reader that needs old frames) is tried
    // again at the next request; nothing is lost by waiting.
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK)
      log = copied = 0;
    log_frames_.store(log);
    copied_frames_.store(copied);
  }
}

int Checkpointer::copied_of(int frames) const {
  // Read in the order they were stored: a log length from one copy and a count from the
  // next only make the count look larger, which costs the writer a longer copy, no more.
  const int log = log_frames_.load();
  const int copied = copied_frames_.load();
  return log <= frames ? copied : 0;
}

}  // namespace klov::detail
