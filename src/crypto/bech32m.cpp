// BIP-173 / BIP-350 checksums over GF(32): the generator and alphabet are the BIPs' own.
#include "crypto/bech32m.h"

#include <array>

namespace klov::bech32 {

namespace {

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::size_t kChecksumLen = 6;
constexpr std::size_t kMaxHrpLen = 83;

// Maps a character to its 5-bit value, with -1 for anything outside the alphabet. Both cases of a
// letter get the same value ('q' and 'Q' give 0, 'l' and 'L' give 31), so decode() can look up
// data characters without folding case.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> rev{};
  for (auto& v : rev) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const char c = kAlphabet[i];
    rev[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
  }
  return rev;
}

constexpr auto kReverse = make_reverse();

// Running remainder of the checksum polynomial, kept as six 5-bit coefficients in 30 bits. It
// starts at 1, and the order of feeding matters: the expanded hrp first, then the data values,
// each below 32.
class Polymod {
 public:
  void feed(std::uint32_t v) {
    constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    // The top coefficient is about to leave the 30 bits. The mask drops it before the shift, and
    // each of its five set bits folds one generator word back in.
    const std::uint32_t top = chk_ >> 25;
    chk_ = ((chk_ & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk_ ^= gen[i];
  }
  // The hrp's high bits, a zero, then its low bits.
  void feed_hrp(std::string_view hrp) {
    for (char c : hrp) feed(static_cast<unsigned char>(c) >> 5);
    feed(0);
    for (char c : hrp) feed(static_cast<unsigned char>(c) & 31);
  }
  std::uint32_t value() const { return chk_; }

 private:
  std::uint32_t chk_ = 1;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Decoded> decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  // Checked over the whole text before any folding, since the steps below treat both cases alike
  // and could not notice a mix.
  if (has_lower && has_upper) return std::nullopt;

  // "1" is not in the data alphabet, so the last one must be the separator, while the hrp may
  // contain others: "a1b1" plus data splits at index 3, with hrp "a1b".
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep > kMaxHrpLen) return std::nullopt;
  if (text.size() - sep - 1 < kChecksumLen) return std::nullopt;

  Decoded out;
  out.hrp.reserve(sep);
  for (std::size_t i = 0; i < sep; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126) return std::nullopt;
    out.hrp.push_back(lower(static_cast<char>(c)));
  }
  Polymod pm;
  pm.feed_hrp(out.hrp);
  out.values.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The range test comes first because the table has only 128 entries.
    if (c >= 128 || kReverse[c] < 0) return std::nullopt;
    const auto v = static_cast<std::uint8_t>(kReverse[c]);
    pm.feed(v);
    out.values.push_back(v);
  }
  // The six checksum characters were fed as well, so a valid string leaves exactly one of the two
  // constants.
  if (pm.value() == kBech32mConst)
    out.encoding = Encoding::Bech32m;
  else if (pm.value() == kBech32Const)
    out.encoding = Encoding::Bech32;
  else
    return std::nullopt;
  // Cannot wrap: at least six values were required above. Exactly six leaves an empty list.
  out.values.resize(out.values.size() - kChecksumLen);
  return out;
}

std::string encode(std::string_view hrp, ByteView values, Encoding encoding) {
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + kChecksumLen);
  for (char c : hrp) out.push_back(lower(c));
  Polymod pm;
  // Fed from the lower-cased copy, before the separator is appended, which matches what decode()
  // feeds.
  pm.feed_hrp(out);
  out.push_back('1');
  for (std::uint8_t v : values) {
    pm.feed(v & 31);
    out.push_back(kAlphabet[v & 31]);
  }
  // Six zeros hold the places of the checksum symbols. The remainder XORed with the constant is
  // then written from bits 25..29 down to bits 0..4.
  for (std::size_t i = 0; i < kChecksumLen; ++i) pm.feed(0);
  const std::uint32_t chk =
      pm.value() ^ (encoding == Encoding::Bech32m ? kBech32mConst : kBech32Const);
  for (std::size_t i = 0; i < kChecksumLen; ++i) out.push_back(kAlphabet[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

Bytes bytes_to_values(ByteView bytes) {
  Bytes out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = ((acc << 8) | b) & 0xFFFF;  // at most 12 bits are pending
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Left-over bits move to the top of a last value: the byte 0xFF gives 31, then its remaining 111
  // becomes 11100, which is 28.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

}  // namespace klov::bech32
