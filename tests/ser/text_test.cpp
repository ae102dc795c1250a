#include "ser/text.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space("  2.5\t\n"), "2.5");
  // No-break space, ideographic space, line separator, next line, em space.
  EXPECT_EQ(trim_unicode_space("\u00a0\u3000x y\u2028\u0085\u2003"), "x y");
  EXPECT_EQ(trim_unicode_space(" \u202f\u205f "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // Zero-width space is not White_Space; a malformed byte stops the trim.
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_space("\xe3\x80"), "\xe3\x80");
}

}  // namespace
}  // namespace klov
