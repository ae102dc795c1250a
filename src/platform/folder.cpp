#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace klov {
namespace {

std::unexpected<std::string> system_error(int err) {
  return std::unexpected(std::system_category().message(err));
}

// Through a descriptor of the folder itself, so that a link put in its place after the
// mkdir is not followed.
int make_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fchmod(fd, S_IRWXU) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Best effort: the new entry lasts across a power cut once its parent is flushed; some
// file systems refuse to flush folders.
void sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> create_private_folder(const std::filesystem::path& given) {
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (::mkdir(path.c_str(), S_IRWXU) != 0) {
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return system_error(err);
  }
  if (const int err = make_private(path); err != 0) return system_error(err);
  sync_parent(path);
  return {};
}

}  // namespace klov
