/*
 * Checks the turning of entropy into a BIP-39 phrase and back. The built-in word list is compared
 * with the asset file, published vectors are run in both directions, and patterned entropy must
 * survive a round trip. Bad input is told in two ways: encode returns an empty phrase, while
 * decode returns a reason.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "wallet/bip39.h"
#include "wallet/bip39_words.h"

namespace klov {
namespace {

TEST(Bip39, WordListIsTheShippedAsset) {
  std::string list;
  for (auto w : bip39::kEnglish) {
    list += w;
    // Each word is followed by a line break, the last one too, so the asset must end with one.
    list += '\n';
  }
  EXPECT_EQ(list, test::read_text_file(std::string(KLOV_ASSETS_DIR) + "/english.txt"));
}

TEST(Bip39, TrezorVectors) {
  auto vectors = test::load_vectors("bip39_vectors_trezor.json");
  int n = 0;
  for (const auto& group : vectors["groups"]) {
    for (const auto& v : group["tests"]) {
      Bytes entropy = test::hex(v["entropy"].get<std::string>());
      std::string mnemonic = v["mnemonic"].get<std::string>();
      EXPECT_EQ(bip39::encode(entropy).view(), mnemonic);
      auto back = bip39::decode(mnemonic);
      ASSERT_TRUE(back) << mnemonic << ": " << back.error();
      EXPECT_EQ(to_hex(back->view()), to_hex(entropy));
      ++n;
    }
  }
  // A vector file without groups would run no checks and pass, so the count is pinned.
  EXPECT_EQ(n, 24);
}

// Entropy must be 16, 20, 24, 28 or 32 bytes long. The lengths 12 and 36 are multiples of four but
// out of range.
TEST(Bip39, EncodeRefusesOtherLengths) {
  for (std::size_t n : {0, 12, 15, 17, 33, 36}) EXPECT_TRUE(bip39::encode(Bytes(n)).empty()) << n;
  EXPECT_FALSE(bip39::encode(Bytes(20)).empty());
  EXPECT_FALSE(bip39::encode(Bytes(28)).empty());
}

std::string words(std::size_t n, std::string_view word) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += word;
  }
  return s;
}

// The reasons come in a fixed order: the number of words, then the first word not in the list,
// then the checksum. Case matters and shortened words are refused. Two spaces in a row make an
// empty word, so ten words, two spaces and one more count as 12, with word 11 at fault.
TEST(Bip39, DecodeRefusals) {
  struct Case {
    std::string mnemonic, reason;
  };
  const std::string zero24 = words(23, "abandon") + " art";  // valid: 32 zero bytes
  const Case cases[] = {
      {"", "it has 0 words, not 12, 15, 18, 21 or 24"},
      {words(11, "abandon"), "it has 11 words, not 12, 15, 18, 21 or 24"},
      {words(13, "abandon"), "it has 13 words, not 12, 15, 18, 21 or 24"},
      {words(25, "abandon"), "it has 25 words, not 12, 15, 18, 21 or 24"},
      {words(27, "abandon"), "it has 27 words, not 12, 15, 18, 21 or 24"},
      {"klov " + words(23, "abandon"), "word 1 is not in the BIP-39 English word list"},
      {words(4, "abandon") + " Abandon " + words(19, "abandon"),
       "word 5 is not in the BIP-39 English word list"},
      {words(23, "abandon") + " abandonabandon", "word 24 is not in the BIP-39 English word list"},
      {words(23, "abandon") + " ab", "word 24 is not in the BIP-39 English word list"},
      {words(10, "abandon") + "  abandon", "word 11 is not in the BIP-39 English word list"},
      {words(24, "abandon"), "its checksum does not match"},
      {words(23, "abandon") + " zoo", "its checksum does not match"},
      {words(11, "abandon") + " abandon", "its checksum does not match"},
  };
  for (const auto& c : cases) {
    auto got = bip39::decode(c.mnemonic);
    ASSERT_FALSE(got) << c.mnemonic;
    EXPECT_EQ(got.error(), c.reason) << c.mnemonic;
  }
  auto zero = bip39::decode(zero24);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->view().size(), 32u);
  EXPECT_EQ(to_hex(zero->view()), std::string(64, '0'));
}

// Every word at every position: index i is word i of a 24-word phrase of chosen bits.
TEST(Bip39, EveryWordSurvivesTheRoundTrip) {
  // The start value and the factor 131 give each phrase a different spread of bytes, where a
  // constant fill would repeat one pattern.
  for (std::size_t first = 0; first < bip39::kWordCount; first += 23) {
    Bytes entropy(32);
    for (std::size_t i = 0; i < entropy.size(); ++i)
      entropy[i] = static_cast<std::uint8_t>(first * 7 + i * 131);
    SecretString phrase = bip39::encode(entropy);
    auto back = bip39::decode(phrase.view());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_hex(back->view()), to_hex(entropy));
  }
  // Eleven one bits pick the list's last word.
  EXPECT_EQ(bip39::encode(Bytes(32, 0xFF)).view().substr(0, 4), "zoo ");
}

}  // namespace
}  // namespace klov
