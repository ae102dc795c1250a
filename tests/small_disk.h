// A small filesystem of the test's own, for what a full disk does to the files: a tmpfs
// mounted in a mount namespace of the calling thread alone. Nothing of it is seen outside
// that namespace, and the kernel takes it down with the process however the process ends;
// the destructor unmounts it, removes its folder and returns the thread to the namespace
// it came from. Threads and processes started by the calling thread afterwards see it.
// Making one needs the right to mount (root, or a user namespace of its own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace klov::test {

class SmallDisk {
 public:
  // A fresh tmpfs of `bytes`, or why none can be made here.
  static std::expected<std::unique_ptr<SmallDisk>, std::string> make(std::uint64_t bytes) {
    const int home = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home < 0) return std::unexpected(std::string("cannot open the mount namespace: ") + std::strerror(errno));
    std::unique_ptr<SmallDisk> disk(new SmallDisk(home));
    if (::unshare(CLONE_NEWNS) != 0) {
      const std::string why = std::strerror(errno);
      // Without root, a user namespace of this thread's own may grant the mount.
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !map_user(uid, gid))
        return std::unexpected("no private mount namespace: " + why);
    }
    disk->unshared_ = true;
    // Private, so that the mount below does not reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::unexpected(std::string("cannot make the mounts private: ") + std::strerror(errno));
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-small-disk-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    disk->path_ = tmpl;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("klov-small-disk", tmpl.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return std::unexpected(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    disk->mounted_ = true;
    return disk;
  }

  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
    if (unshared_) (void)::setns(home_, CLONE_NEWNS);
    ::close(home_);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Takes every free byte of the filesystem holding `folder` but about `leave` with a
  // ballast file, so that a write needing more room fails with ENOSPC. Makes no
  // allocation, so it may run inside another write; any process may call it.
  static void fill(const std::filesystem::path& folder, std::uint64_t leave = 0) {
    const int fd = ::open((folder / ".ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static char zeros[1 << 16];
    for (std::size_t chunk = sizeof zeros; chunk > 0; chunk /= 2)
      while (::write(fd, zeros, chunk) == static_cast<ssize_t>(chunk)) {
      }
    struct stat st {};
    if (leave > 0 && ::fstat(fd, &st) == 0)
      (void)::ftruncate(fd, st.st_size > static_cast<off_t>(leave) ? st.st_size - static_cast<off_t>(leave) : 0);
    ::close(fd);
  }
  // Gives the ballast's room back.
  static void free_room(const std::filesystem::path& folder) { ::unlink((folder / ".ballast").c_str()); }

 private:
  explicit SmallDisk(int home) : home_(home) {}

  static bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  static bool map_user(uid_t uid, gid_t gid) {
    (void)write_file("/proc/self/setgroups", "deny");
    return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }

  int home_;
  bool unshared_ = false;
  bool mounted_ = false;
  std::filesystem::path path_;
};

}  // namespace klov::test
