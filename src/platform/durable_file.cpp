/*
 * Replaces a file by way of a temporary one: replace_whole_file opens it, write_sync_close fills,
 * flushes and closes it, and after the rename sync_folder_of flushes the folder. The order
 * matters, as a rename ahead of the flush could leave the path naming incomplete contents after a
 * power cut.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace klov {
namespace {

std::unexpected<std::string> error_text(int error) {
  return std::unexpected(std::system_category().message(error));
}

std::unexpected<std::string> last_error() { return error_text(errno); }

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_sync_close(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // A write may take fewer bytes than asked: if 6 of 10 go out, `done` is 6 and the next write
    // starts there.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && sync_fd(fd);
  // Saved before the close, which may set errno itself.
  int error = ok ? 0 : errno;
  // A failed close after a write can be the write's own failure.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return error_text(error);
  return {};
}

void sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.dat" has no parent part and lies in the current folder.
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sync_fd(fd);
  ::close(fd);
}

std::expected<void, std::string> replace_whole_file(const std::filesystem::path& tmp,
                                                    const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // Not blocking, so that a pipe standing at tmp fails the save rather than hold it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  S_IRUSR | S_IWUSR);
  if (fd < 0) return last_error();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The descriptor is closed by now on success and failure alike, so no path below closes it.
  if (auto written = write_sync_close(fd, std::span(data, bytes.size())); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  sync_folder_of(path);
  return {};
}

}  // namespace klov
