// The store's own hold on its file: one Store per file, in this process and across
// processes. SQLite's locks cannot give that once a second connection of ours shares the
// file, so the Store takes this first and keeps it until its connections are closed.
#pragma once

#include <filesystem>
#include <string>

#include "chain/store.h"

namespace klov::detail {

class FileLock {
 public:
  // Creates the file when absent (empty, which SQLite takes as a new database) and holds
  // it. Kind::AlreadyOpen when a Store of this process or another process holds it,
  // Kind::Failed when it cannot be opened.
  static StoreResult<FileLock> take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, unsigned long long device, unsigned long long inode)
      : fd_(fd), device_(device), inode_(inode) {}
  int fd_ = -1;
  unsigned long long device_ = 0, inode_ = 0;
};

}  // namespace klov::detail
