/*
 * Turns entropy into a BIP-39 English phrase and back. Both directions treat the entropy followed
 * by its checksum as one bit string, cut into 11-bit word numbers. Words are looked up in a packed
 * table built on first use, by a masked scan over all entries, so the entries read do not depend
 * on the word. encode answers a bad length with an empty string; decode returns an error that may
 * give a word's position but not the word itself.
 */
#include "wallet/bip39.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/sha2.h"
#include "wallet/bip39_words.h"

namespace klov::bip39 {
namespace {

// Packing depends on this limit: a ninth letter would need a shift by 64.
constexpr std::size_t kMaxWordLen = 8;

// Each word as up to eight letters packed little-endian into one integer, zero-padded.
const std::array<std::uint64_t, kWordCount>& packed_words() {
  // For example, "cat" packs to 0x746163, its first letter in the lowest byte.
  static const std::array<std::uint64_t, kWordCount> table = [] {
    std::array<std::uint64_t, kWordCount> t{};
    for (std::size_t i = 0; i < kWordCount; ++i)
      for (std::size_t k = 0; k < kEnglish[i].size(); ++k)
        t[i] |= std::uint64_t(static_cast<unsigned char>(kEnglish[i][k])) << (8 * k);
    return t;
  }();
  return table;
}

// All ones when a == b, else zero, without a branch.
std::uint64_t equal_mask(std::uint64_t a, std::uint64_t b) {
  // For equal inputs the result is 0 - 1, which wraps to all ones; otherwise it is 1 - 1 = 0.
  std::uint64_t x = a ^ b;
  // (x | -x) has its top bit set exactly when x is not zero.
  return ((x | (0 - x)) >> 63) - 1;
}

// Bit `pos` of a big-endian bit string.
std::uint32_t bit_at(const std::uint8_t* bits, std::size_t pos) {
  return (bits[pos / 8] >> (7 - pos % 8)) & 1u;
}

}  // namespace

SecretString encode(ByteView entropy) {
  std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return {};
  // The entropy and then the checksum's first byte, of which n / 4 bits are used.
  SecretBytes bits(n + 1);
  std::memcpy(bits.data(), entropy.data(), n);
  Hash32 digest = sha256(entropy);
  bits[n] = digest.bytes[0];
  wipe_memory(digest.data(), digest.size());

  const auto& table = packed_words();
  // The division is exact for every accepted length: 16 bytes give (128 + 4) / 11 = 12 words and
  // 32 give (256 + 8) / 11 = 24.
  std::size_t words = (n * 8 + n / 4) / 11;
  SecretString out;
  out.reserve(words * (kMaxWordLen + 1));
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit_at(bits.data(), w * 11 + b);
    std::uint64_t word = 0;
    // An 11-bit index lies within the 2048-word list, so exactly one entry passes its mask.
    for (std::size_t j = 0; j < kWordCount; ++j) word |= table[j] & equal_mask(j, index);
    if (w != 0) out.push_back(' ');
    // Only the word's length shows here, as it does in the text itself.
    for (std::size_t k = 0; k < kMaxWordLen; ++k) {
      char c = static_cast<char>(word >> (8 * k) & 0xFF);
      if (c != 0) out.push_back(c);
    }
    index = word = 0;
  }
  return out;
}

std::expected<SecretBytes, std::string> decode(std::string_view mnemonic) {
  std::size_t words = mnemonic.empty() ? 0 : 1;
  // Each space counts as a separator, so a doubled or trailing one adds an empty word, which
  // spoils the count or fails the lookup.
  for (char c : mnemonic) words += c == ' ';
  if (words < 12 || words > 24 || words % 3 != 0)
    return std::unexpected("it has " + std::to_string(words) + " words, not 12, 15, 18, 21 or 24");

  const auto& table = packed_words();
  std::size_t total_bits = words * 11;
  // Of every 33 bits, 32 are entropy: 12 words hold 132 bits, of which 128, or 16 bytes, are
  // entropy.
  std::size_t n = total_bits * 32 / 33 / 8;  // entropy bytes
  SecretBytes bits(n + 1);
  std::size_t pos = 0, word_no = 0;
  while (word_no < words) {
    std::size_t end = mnemonic.find(' ', pos);
    if (end == std::string_view::npos) end = mnemonic.size();
    std::string_view word = mnemonic.substr(pos, end - pos);
    ++word_no;
    std::uint64_t packed = 0, found = 0, index = 0;
    // Empty and overlong words skip the scan and leave found at 0, so they get the same error as
    // unknown ones.
    if (!word.empty() && word.size() <= kMaxWordLen) {
      for (std::size_t k = 0; k < word.size(); ++k)
        packed |= std::uint64_t(static_cast<unsigned char>(word[k])) << (8 * k);
      for (std::size_t j = 0; j < kWordCount; ++j) {
        std::uint64_t m = equal_mask(packed, table[j]);
        index |= j & m;
        found |= m;
      }
    }
    packed = 0;
    // index cannot show a miss, because the first word of the list also leaves it at 0.
    if (found == 0)
      return std::unexpected("word " + std::to_string(word_no) +
                             " is not in the BIP-39 English word list");
    for (std::size_t b = 0; b < 11; ++b) {
      std::size_t at = (word_no - 1) * 11 + b;
      auto bit = static_cast<std::uint8_t>(index >> (10 - b) & 1u);
      // Bits are only ORed in, highest first, so the buffer has to start as zeros.
      bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | bit << (7 - at % 8));
    }
    index = 0;
    pos = end + 1;
  }

  SecretBytes entropy(n);
  std::memcpy(entropy.data(), bits.data(), n);
  Hash32 digest = sha256(entropy.view());
  std::size_t check_bits = n / 4;
  // The checksum sits in the top bits of its byte: 16 bytes of entropy use 4 bits and mask 0xF0,
  // 32 use all 8.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - check_bits));
  bool ok = ((digest.bytes[0] ^ bits[n]) & mask) == 0;
  wipe_memory(digest.data(), digest.size());
  if (!ok) return std::unexpected(std::string("its checksum does not match"));
  return entropy;
}

}  // namespace klov::bip39
