/*
 * Checks that a bounded read hands back a regular file's whole content and refuses other things
 * with an error kind or text. Two tests use the one-call reader; the last opens and reads in
 * separate steps, so that the file can change in between.
 */
#include "platform/bounded_file.h"

#include <gtest/gtest.h>

#include "odd_files.h"
#include "test_util.h"

namespace klov {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(BoundedFile, ReadsARegularFileUpToTheBound) {
  test::TempDir dir;
  const fs::path path = dir.path() / "peers.json";
  write(path, "0123456789");
  EXPECT_EQ(read_bounded_file<std::string>(path, 10), "0123456789");
  // The file holds 10 bytes, so the bound of 10 admits it and 9 does not: the bound is inclusive.
  auto over = read_bounded_file<std::string>(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FileReadError::Kind::TooLarge);
  EXPECT_EQ(over.error().text, "larger than 9 bytes");
  write(path, "");
  EXPECT_EQ(read_bounded_file<std::string>(path, 10), "");
  // A link to a regular file is read as the file.
  fs::create_symlink(path, dir.path() / "link");
  write(path, "[]");
  EXPECT_EQ(read_bounded_file<std::string>(dir.path() / "link", 10), "[]");
  auto missing = read_bounded_file<std::string>(dir.path() / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileReadError::Kind::System);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(BoundedFile, RefusesWhatIsNotASmallRegularFile) {
  for (const test::OddFile& odd : test::odd_files(1000)) {
    SCOPED_TRACE(odd.name);
    // A fresh folder each round, because every odd file takes the same name and mkfifo fails on a
    // path that exists.
    test::TempDir dir;
    const fs::path path = dir.path() / "file";
    ASSERT_TRUE(odd.make(path));
    auto read = read_bounded_file<std::string>(path, 1000);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, odd.refusal);
  }
}

TEST(BoundedFile, AFileThatGrewWhileOpenIsRefused) {
  test::TempDir dir;
  const fs::path path = dir.path() / "file";
  write(path, "abc");
  auto file = BoundedFile::open(path, 100);
  ASSERT_TRUE(file);
  // The temporary stream closes as this statement ends, so the file already holds 6 bytes, up from
  // 3 at the open, when read_into runs.
  std::ofstream(path, std::ios::app) << "def";
  std::string out(file->size(), '\0');
  auto read = file->read_into(std::as_writable_bytes(std::span(out)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "the file changed while it was read");
}

}  // namespace
}  // namespace klov
