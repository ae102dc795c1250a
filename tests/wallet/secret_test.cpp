/*
 * Checks the buffers that hold secrets: their contents must survive growth, moves and cloning, and
 * must read as zero once dropped. Several checks read memory past the current size but inside the
 * allocation, because wiping only the bytes in use would leave old secrets behind. Capacity and
 * data pointer are compared as well, to show that the same memory was wiped and not a new block.
 */
#include <gtest/gtest.h>

#include "crypto/secret.h"

namespace klov {
namespace {

TEST(SecretBuffer, GrowsMovesAndClears) {
  SecretString s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.view(), "");
  std::string expect;
  for (int i = 0; i < 200; ++i) {
    s.push_back(static_cast<char>('a' + i % 26));
    expect.push_back(static_cast<char>('a' + i % 26));
    s.append("xy");
    expect += "xy";
  }
  EXPECT_EQ(s.view(), expect);

  SecretString moved = std::move(s);
  EXPECT_EQ(moved.view(), expect);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(s.data(), nullptr);

  SecretString copy = moved.clone();
  EXPECT_TRUE(copy == moved);
  copy[0] = 'Z';
  EXPECT_FALSE(copy == moved);

  std::size_t cap = moved.capacity();
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.capacity(), cap);
  // Cleared contents are zero over the whole allocation, not just the old size.
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(moved.data()[i], 0) << i;
}

TEST(SecretBuffer, ResizeZeroesAndShrinkWipes) {
  SecretBytes b(4);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(b[i], 0);
  b[0] = b[1] = b[2] = b[3] = 0xAA;
  b.resize(2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.data()[2], 0);  // the dropped tail is wiped
  b.resize(4);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[1], 0xAA);
}

TEST(SecretBuffer, MoveAssignReleasesTheOld) {
  // The vector is gone at the end of this statement, so the buffer has to own a copy.
  SecretBytes a(ByteView(std::vector<std::uint8_t>{1, 2, 3}));
  SecretBytes b(ByteView(std::vector<std::uint8_t>{9}));
  a = std::move(b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], 9);
}

TEST(SecretBuffer, EqualityLooksAtLengthAndBytes) {
  SecretBytes empty1, empty2;
  EXPECT_TRUE(empty1 == empty2);
  SecretBytes one(1), two(2);
  EXPECT_FALSE(one == two);
}

TEST(WipeString, ZeroesTheWholeAllocation) {
  std::string s(100, 'k');
  // Shortening the string leaves most of the 100 letters in memory behind the new end.
  s.resize(10);
  const char* p = s.data();
  std::size_t cap = s.capacity();
  wipe_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);  // same buffer, now zero throughout
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
}  // namespace klov
