#include "chain/store_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace klov::detail {
namespace {

// Files held by this process. Closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's included: a second open here must be refused before it
// opens a descriptor of its own, not by the kernel's lock.
std::mutex g_held_mutex;
std::set<std::pair<unsigned long long, unsigned long long>> g_held;  // (device, inode)

StoreError error(StoreError::Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

StoreResult<FileLock> FileLock::take(const std::filesystem::path& path) {
  std::lock_guard lock(g_held_mutex);
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0 && g_held.contains({seen.st_dev, seen.st_ino}))
    return std::unexpected(error(StoreError::Kind::AlreadyOpen, "database is locked"));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(error(StoreError::Kind::Failed,
                                 "unable to open database file: " + std::string(std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(error(StoreError::Kind::Failed, "unable to open database file"));
  }
  // Another process's hold: our descriptor is the only one of ours on the file, so
  // closing it disturbs no lock of this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(error(StoreError::Kind::AlreadyOpen, "database is locked"));
    return std::unexpected(error(StoreError::Kind::Failed, "cannot lock the database file: " +
                                                                std::string(std::strerror(e))));
  }
  g_held.insert({st.st_dev, st.st_ino});
  return FileLock(fd, st.st_dev, st.st_ino);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  std::lock_guard lock(g_held_mutex);
  g_held.erase({device_, inode_});
  ::close(fd_);  // drops the hold
}

}  // namespace klov::detail
