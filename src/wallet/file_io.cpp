/*
 * Reads the wallet file whole and writes files by three routes that differ in what happens to a
 * file already there: swapped by a rename, refused, or truncated in place. Each write route opens
 * a descriptor, passes it through finish_write, and syncs the folder only once that has succeeded.
 */
#include "wallet/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/durable_file.h"

namespace klov {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Call it straight after the failed call, since a later one may change errno.
std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

// Closes on every path; a failed close after a write is an error of its own.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor skips a descriptor that write_sync_close now owns; closing
  // it twice could hit a number already reused.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes, flushes and closes an open file.
std::expected<void, std::string> finish_write(Fd& fd, ByteView bytes) {
  // Best effort: some removable media cannot keep permissions at all.
  (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);
  return write_sync_close(fd.release(), bytes);
}

}  // namespace

std::expected<bool, std::string> path_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; a parent that is a regular file gives ENOTDIR, an error.
  if (errno == ENOENT) return false;
  return last_error();
}

std::expected<SecretBytes, FileReadError> read_secret_file(const std::filesystem::path& path) {
  return read_bounded_file<SecretBytes>(path, kWalletMaxBytes);
}

std::expected<void, std::string> replace_file_durably(const std::filesystem::path& tmp,
                                                      const std::filesystem::path& path,
                                                      ByteView bytes) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
               S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return last_error();
  if (auto done = finish_write(fd, bytes); !done) return done;
  // The data is flushed before this, so path never names unwritten contents. Both paths must be on
  // one file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  sync_folder_of(path);
  return {};
}

std::expected<void, std::string> create_file_durably(const std::filesystem::path& path,
                                                     ByteView bytes) {
  // O_EXCL also refuses a link at path, even a dangling one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return last_error();
  if (auto done = finish_write(fd, bytes); !done) return done;
  sync_folder_of(path);
  return {};
}

std::expected<void, std::string> overwrite_file_durably(const std::filesystem::path& path,
                                                        ByteView bytes) {
  // Old contents go at the open, before the new bytes land, and links are followed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK,
               S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return last_error();
  if (auto done = finish_write(fd, bytes); !done) return done;
  sync_folder_of(path);
  return {};
}

}  // namespace klov
