/*
 * Opens a path as a regular file of bounded size and reads it whole. open judges the path first,
 * then the descriptor it got, and the size from that second look is the one callers size their
 * buffer by. read_into still checks that size against what arrives, since the file can change in
 * between.
 */
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace klov {
namespace {

FileReadError system_error(int error) {
  return {FileReadError::Kind::System, std::system_category().message(error)};
}

// Why what stands at the path is not read, if it is not.
std::optional<FileReadError> judge(const struct stat& st, std::size_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileReadError{FileReadError::Kind::NotRegular, "not a regular file"};
  // The bound itself passes: with max_bytes 100, a file of 100 bytes is read and one of 101
  // refused.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return FileReadError{FileReadError::Kind::TooLarge,
                         "larger than " + std::to_string(max_bytes) + " bytes"};
  return std::nullopt;
}

}  // namespace

std::expected<BoundedFile, FileReadError> BoundedFile::open(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (auto refused = judge(st, max_bytes)) return std::unexpected(std::move(*refused));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_error(errno));
  // Owns fd from here on, so the error returns below close it.
  BoundedFile file(fd, 0);
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (auto refused = judge(st, max_bytes)) return std::unexpected(std::move(*refused));
  file.size_ = static_cast<std::size_t>(st.st_size);
  return file;
}

// The source is left with -1, so its destructor closes nothing.
BoundedFile::BoundedFile(BoundedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

BoundedFile::~BoundedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileReadError> BoundedFile::read_into(std::span<std::byte> out) {
  std::size_t used = 0;
  for (;;) {
    std::byte spare;
    // Once `out` is full, one more byte tells a file that grew from one that ended.
    const bool full = used == out.size();
    // With a 10-byte `out` and reads of 6 and 4, the next read asks for one byte into `spare`:
    // none gives 10, one means the file grew. An empty `out` is full at once and goes straight to
    // this test.
    ssize_t n = full ? ::read(fd_, &spare, 1) : ::read(fd_, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) return used;
    if (full) return std::unexpected(FileReadError{FileReadError::Kind::System,
                                                   "the file changed while it was read"});
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace klov
