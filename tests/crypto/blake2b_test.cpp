#include "crypto/blake2b.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "test_util.h"

namespace klov {
namespace {

TEST(Blake2b, Rfc7693Example) {
  std::array<std::uint8_t, 64> out;
  blake2b(out, {as_bytes("abc")});
  EXPECT_EQ(to_hex(out),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Block boundaries are where a streaming hash goes wrong: the last full block must be
// kept back for the final flag, whatever the split of the input.
TEST(Blake2b, SplitsAroundBlockBoundariesAgree) {
  Bytes data(400);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t len : {0, 1, 127, 128, 129, 255, 256, 257, 400}) {
    ByteView msg(data.data(), len);
    std::array<std::uint8_t, 48> whole, split;
    blake2b(whole, {msg});
    for (std::size_t cut : {std::size_t(0), len / 3, std::size_t(128), len}) {
      if (cut > len) continue;
      blake2b(split, {msg.first(cut), msg.subspan(cut)});
      EXPECT_EQ(whole, split) << "len " << len << " cut " << cut;
    }
  }
}

// The digest length is a parameter of the hash: a shorter digest is not a prefix.
// (H' and its long outputs are checked through Argon2id against the reference library.)
TEST(Blake2b, DigestLengthChangesTheHash) {
  std::array<std::uint8_t, 64> long_out;
  std::array<std::uint8_t, 32> short_out;
  blake2b(long_out, {as_bytes("abc")});
  blake2b(short_out, {as_bytes("abc")});
  EXPECT_FALSE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
}

}  // namespace
}  // namespace klov
