#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace klov {
namespace {

TEST(DurableFile, ReplacesThroughTheTemporaryFile) {
  test::TempDir dir;
  const auto path = dir.path() / "peers.json";
  const auto tmp = dir.path() / "peers.tmp";
  ASSERT_TRUE(replace_whole_file(tmp, path, "first"));
  ASSERT_TRUE(replace_whole_file(tmp, path, "second"));
  EXPECT_EQ(test::read_text_file(path), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DurableFile, FailuresLeaveTheOldFile) {
  test::TempDir dir;
  const auto path = dir.path() / "peers.json";
  ASSERT_TRUE(replace_whole_file(dir.path() / "peers.tmp", path, "kept"));
  // A folder where the temporary file should go: nothing can be written.
  std::filesystem::create_directory(dir.path() / "blocked.tmp");
  auto failed = replace_whole_file(dir.path() / "blocked.tmp", path, "lost");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(test::read_text_file(path), "kept");
  // A pipe there fails the write at once rather than wait for a reader.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.tmp").c_str(), 0600), 0);
  EXPECT_FALSE(replace_whole_file(dir.path() / "pipe.tmp", path, "lost"));
  EXPECT_EQ(test::read_text_file(path), "kept");
}

}  // namespace
}  // namespace klov
