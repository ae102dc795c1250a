// Opening the data folder: the opener is found only in the system's folders, started by
// its full path with the folder as one untouched argument, and never waited for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/folder_opener.h"
#include "platform/process_start.h"
#include "test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;

void write_script(const fs::path& path, const std::string& body, bool executable = true) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path))
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(10ms);
  return true;
}

// Children of this process that have ended but were never waited for.
int zombie_children() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == getpid() &&
        state == 'Z')
      ++n;
  }
  return n;
}

TEST(FolderOpener, TheFirstSystemFolderWithTheProgramWins) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  for (const fs::path& p : {a, b, c}) fs::create_directories(p);
  write_script(a / "opener", "exit 0\n", false);  // not executable
  fs::create_directories(b / "opener");          // a folder of that name
  write_script(c / "opener", "exit 0\n");
  const std::vector<fs::path> folders = {a, b, c};
  EXPECT_EQ(find_program_in("opener", folders), c / "opener");
  EXPECT_EQ(find_program_in("other", folders), std::nullopt);
  // A relative folder would be read against the current folder: never searched.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::vector<fs::path> relative = {"c"};
  EXPECT_EQ(find_program_in("opener", relative), std::nullopt);
  fs::current_path(before);

  EXPECT_EQ(system_program_folders(), (std::vector<fs::path>{"/usr/bin", "/bin"}));
}

TEST(FolderOpener, APlantedOpenerIsNeverStarted) {
  TempDir dir;
  const fs::path planted = dir.path() / "xdg-open";
  const fs::path ran = dir.path() / "planted-ran";
  write_script(planted, "touch '" + ran.string() + "'\n");
  // In the current folder and first on PATH, where a lookup by bare name finds it.
  const fs::path before = fs::current_path();
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::current_path(dir.path());
  setenv("PATH", (dir.path().string() + ":.:" + path_before).c_str(), 1);
  const auto opener = folder_opener();
  auto opened = open_folder(dir.path());
  setenv("PATH", path_before.c_str(), 1);
  fs::current_path(before);

  if (opener) {
    EXPECT_TRUE(opener->parent_path() == "/usr/bin" || opener->parent_path() == "/bin") << *opener;
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no xdg-open in the system's folders");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(ran));
}

TEST(FolderOpener, TheFolderArrivesAsOneUntouchedArgument) {
  TempDir dir;
  const fs::path program = dir.path() / "show";
  const fs::path out = dir.path() / "args";
  const fs::path pwned = dir.path() / "pwned";
  write_script(program, "printf '%s|' \"$#\" \"$@\" > '" + out.string() + ".tmp'; mv '" +
                            out.string() + ".tmp' '" + out.string() + "'\n");
  // Blanks, quotes, a command substitution and a separator: no shell reads any of it.
  const std::string folder =
      (dir.path() / "my data 'x' \"y\" $(touch pwned); touch pwned").string() + " ";
  ASSERT_TRUE(start_program(program, {folder}));
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(test::read_text_file(out.string()), "1|" + folder + "|");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // Not waited for, yet collected once it ends.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (zombie_children() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(FolderOpener, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto missing = start_program(dir.path() / "nothing-here", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace klov
