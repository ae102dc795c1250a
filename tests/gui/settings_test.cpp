/*
 * Checks the settings from their text form to their effect on the miner. The text cases call
 * format_settings and parse_settings with no disk, and a refused text comes back as an empty
 * optional. The file cases put a settings.json into a fresh folder and call read_settings, which
 * turns a missing, damaged or oversized file into a default Settings. The last case applies
 * several Settings to one node in turn, so each step starts from the miner state the step before
 * left.
 */
#include "gui/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gui_test_util.h"
#include "odd_files.h"
#include "platform/parallel.h"

namespace klov {
namespace {

using test::TempDir;

// Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the caller can read the file at once.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Settings, WrittenExactly) {
  // The fields stand in the order generate, threads, phrase_seen. Comparing whole strings also
  // fixes the key order, the indentation and the absence of a final newline.
  EXPECT_EQ(format_settings({true, 4, false}),
            "{\n  \"generate\": true,\n  \"threads\": 4,\n  \"phrase_seen\": false\n}");
  // No thread count is written as null and a count of zero as 0, so the two stay distinct.
  EXPECT_EQ(format_settings({}),
            "{\n  \"generate\": false,\n  \"threads\": null,\n  \"phrase_seen\": false\n}");
  EXPECT_EQ(format_settings({false, 0, true}),
            "{\n  \"generate\": false,\n  \"threads\": 0,\n  \"phrase_seen\": true\n}");
}

TEST(Settings, WhatTheReaderAccepts) {
  // Only threads may be absent or null in an object; the other two keys are required. An array
  // holds the same three values by position. The largest count taken is 18446744073709551615, and
  // one more is refused, not wrapped to 0.
  const struct {
    std::string_view text;
    std::optional<Settings> want;
  } cases[] = {
      {"{\n  \"generate\": true,\n  \"threads\": 4,\n  \"phrase_seen\": false\n}", Settings{true, 4, false}},
      {" \t\r\n{\"phrase_seen\":true,\"generate\":false}\n ", Settings{false, {}, true}},
      {"{\"generate\":true,\"threads\":null,\"phrase_seen\":true}", Settings{true, {}, true}},
      {"[true, null, true]", Settings{true, {}, true}},
      {"[false, 7, false]", Settings{false, 7, false}},
      {"{\"generate\":false,\"phrase_seen\":false,\"threads\":18446744073709551615}",
       Settings{false, 18446744073709551615u, false}},
      // Keys of others are skipped whatever they hold.
      {"{\"x\":{\"generate\":1,\"y\":[1,{}]},\"generate\":true,\"phrase_seen\":false,\"z\":\"s\"}",
       Settings{true, {}, false}},
      // Damaged.
      {"{\"generate\":true,\"threads\":-1,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"threads\":2.5,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"threads\":\"4\",\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"threads\":1e2,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"threads\":18446744073709551616,\"phrase_seen\":false}", std::nullopt},
      {"{\"threads\":4,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"threads\":4}", std::nullopt},
      {"{\"generate\":1,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false,\"generate\":true}", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false,\"x\":1,\"x\":2}", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false},", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false} x", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false", std::nullopt},
      {"[true, null]", std::nullopt},
      {"[true, null, true, false]", std::nullopt},
      {"[true, [], true]", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"generate\":true,\"phrase_seen\":false}", std::nullopt},
      {"{\"generate\":true,\"phrase_seen\":false} // note", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.want) << c.text;
}

TEST(Settings, MissingOrDamagedFilesGiveTheDefaults) {
  TempDir dir;
  EXPECT_EQ(read_settings(dir.path()), Settings{});
  // The text breaks off after a readable "generate": true, so getting the defaults shows that
  // nothing is taken from a half-read file.
  write_file(dir.path() / "settings.json", "{\"generate\": true, \"threads\": 3,");
  EXPECT_EQ(read_settings(dir.path()), Settings{});
  // The damaged file stays until the next save replaces it.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "settings.json"));
  // Well-formed, with an unknown key the reader would skip, so only its length can refuse it: the
  // padding alone reaches the limit.
  std::string long_file = "{\"generate\":true,\"phrase_seen\":true,\"pad\":\"";
  long_file += std::string(kSettingsMaxBytes, 'a') + "\"}";
  write_file(dir.path() / "settings.json", long_file);
  EXPECT_EQ(read_settings(dir.path()), Settings{});
}

// A pipe in its place would hold the start for ever, a device would never end.
TEST(Settings, WhatIsNotASmallRegularFileGivesTheDefaults) {
  for (const test::OddFile& odd : test::odd_files(kSettingsMaxBytes)) {
    TempDir dir;
    ASSERT_TRUE(odd.make(dir.path() / "settings.json")) << odd.name;
    EXPECT_EQ(read_settings(dir.path()), Settings{}) << odd.name;
  }
}

TEST(Settings, SavedThroughATemporaryFile) {
  TempDir dir;
  write_file(dir.path() / "settings.json", "damaged");
  // Every field differs from its default, so reading the file back cannot pass by falling back to
  // the defaults.
  const Settings s{true, 64, true};
  write_settings(dir.path(), s);
  EXPECT_EQ(test::read_text_file((dir.path() / "settings.json").string()), format_settings(s));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
  EXPECT_EQ(read_settings(dir.path()), s);
  // A folder that cannot be written: nothing happens, nothing is reported.
  write_settings(dir.path() / "missing" / "folder", s);
}

TEST(Settings, AppliedToTheMiner) {
  TempDir dir;
  NodeHandle node = test::make_test_node(dir.path());
  const std::size_t p = logical_processors();
  node->miner.threads = 2;
  node->miner.generate = false;
  apply_settings(*node, {});
  EXPECT_EQ(node->miner.threads, 2u);  // the command line's count stays
  EXPECT_FALSE(node->miner.generate);
  apply_settings(*node, {false, 0, false});
  EXPECT_EQ(node->miner.threads, 1u);
  // More than the machine has, whatever p is: with 8 processors, 72 is asked for and 8 is set.
  apply_settings(*node, {false, 64 + p, false});
  EXPECT_EQ(node->miner.threads, p);
  apply_settings(*node, {true, {}, false});
  EXPECT_TRUE(node->miner.generate);
  // False leaves mining switched on by the command line.
  apply_settings(*node, {false, {}, false});
  EXPECT_TRUE(node->miner.generate);
}

}  // namespace
}  // namespace klov
