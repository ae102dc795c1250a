// The data folder: made with its parents, private when the program made it, and a start
// that cannot make it so ends like one that cannot make it at all.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/folder.h"
#include "service/node.h"
#include "test_util.h"

namespace klov {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the process's umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(DataFolder, MadeWithItsParentsAndPrivate) {
  TempDir dir;
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  fs::create_symlink(dir.path() / "open", dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    const char* name;
    fs::path path;
    mode_t umask;
    bool made;
    unsigned mode;
  };
  const Case cases[] = {
      {"new, with new parents", dir.path() / "a" / "b" / "Klov", 022, true, 0700},
      // The umask could take rights from the owner too.
      {"new under a strict umask", dir.path() / "strict", 0277, true, 0700},
      {"new, trailing separator", dir.path() / "slash/", 022, true, 0700},
      {"there already: the user's rights stay", dir.path() / "open/", 022, true, 0755},
      {"a link to a folder", dir.path() / "link", 022, true, 0755},
      {"a file in the way", dir.path() / "file", 022, false, 0},
      {"a file as a parent", dir.path() / "file" / "Klov", 022, false, 0},
  };
  for (const Case& c : cases) {
    Umask mask(c.umask);
    auto made = create_private_folder(c.path);
    ASSERT_EQ(made.has_value(), c.made) << c.name;
    if (c.made) {
      EXPECT_EQ(mode_of(c.path), c.mode) << c.name;
    }
  }
  EXPECT_EQ(create_private_folder(dir.path() / "file").error(), "File exists");
  EXPECT_EQ(create_private_folder(dir.path() / "file" / "Klov").error(), "Not a directory");
  // A second call on a folder it made is fine.
  EXPECT_TRUE(create_private_folder(dir.path() / "a" / "b" / "Klov"));
}

Config regtest_config(const fs::path& dir) {
  auto c = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.string()});
  return std::move(*c);
}

// From here on every change of a file's mode fails with EPERM, as on a file system that
// keeps no permissions. False where the kernel refuses the filter.
bool refuse_mode_changes() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452 /* fchmodat2 */, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Runs `work` in a child whose mode changes fail and gives the text it returns, or none
// when the filter could not be set.
std::optional<std::string> without_mode_changes(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (!refuse_mode_changes()) ::_exit(2);
    const std::string text = work();
    ::_exit(::write(pipe_fds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST(DataFolder, StartThatCannotMakeItPrivateFails) {
  TempDir dir;
  // A folder that is already there needs no change.
  fs::create_directories(dir.path() / "kept");
  auto kept = without_mode_changes([&] {
    auto made = create_private_folder(dir.path() / "kept");
    return made ? std::string("made") : made.error();
  });
  if (!kept) GTEST_SKIP() << "this kernel does not let a test refuse mode changes";
  EXPECT_EQ(*kept, "made");

  // The start ends before the chain or the wallet is touched; the empty folder stays.
  const fs::path made = dir.path() / "made" / "regtest";
  auto refused = without_mode_changes([&] {
    auto node = Node::start(regtest_config(dir.path() / "made"));
    return node ? std::string("started") : node.error();
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "Cannot create " + made.string() + ": Operation not permitted");
  EXPECT_TRUE(fs::is_empty(made));
}

}  // namespace
}  // namespace klov
