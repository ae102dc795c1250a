// Soft line breaks of the multi-line field.
#include "gui/word_wrap.h"

#include <gtest/gtest.h>

#include <string>

namespace klov {
namespace {

// Every character one point wide.
float one(char32_t) { return 1.0f; }

TEST(WrapAtSeparators, BreaksBeforeTheWordThatWouldRunPastTheWidth) {
  const struct {
    std::string text;
    float width;
    std::string wrapped;
  } cases[] = {
      {"aaa bbb ccc", 11, "aaa bbb ccc"},
      {"aaa bbb ccc", 10, "aaa bbb\nccc"},
      {"aaa bbb ccc", 7, "aaa bbb\nccc"},
      {"aaa bbb ccc", 6, "aaa\nbbb\nccc"},
      // A run of blanks breaks at its end: the next line starts with its word.
      {"aaa   bbb", 6, "aaa  \nbbb"},
      // A line break that is not needed becomes a blank, one that is needed stays.
      {"aa\nbb", 10, "aa bb"},
      {"aa\nbb\n\ncc", 5, "aa bb \ncc"},
      // A word wider than the line stays whole, on a line of its own.
      {"aaaaaaaaaa bb", 5, "aaaaaaaaaa\nbb"},
      {"bb aaaaaaaaaa cc", 5, "bb\naaaaaaaaaa\ncc"},
      // Blanks before the first word and after the last never break.
      {"   aaaa", 4, "   aaaa"},
      {"aaaa    ", 4, "aaaa    "},
      {"", 4, ""},
      // Widths count characters, not bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9", 7,
       "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9", 6,
       "\xc3\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.width));
    std::string text = c.text;
    EXPECT_EQ(wrap_at_separators(text, c.width, one), c.text != c.wrapped);
    EXPECT_EQ(text, c.wrapped);
    // Wrapping what is wrapped changes nothing.
    EXPECT_FALSE(wrap_at_separators(text, c.width, one));
    EXPECT_EQ(text, c.wrapped);
  }
}

TEST(WrapAtSeparators, MeasuresWithTheGivenWidths) {
  // A wide letter and a narrow one: "mm ii" needs 2 * 3 + 1 + 2 * 1 = 9 points.
  auto width = [](char32_t c) { return c == U'm' ? 3.0f : 1.0f; };
  std::string text = "mm ii";
  EXPECT_FALSE(wrap_at_separators(text, 9, width));
  EXPECT_TRUE(wrap_at_separators(text, 8.5f, width));
  EXPECT_EQ(text, "mm\nii");
}

}  // namespace
}  // namespace klov
