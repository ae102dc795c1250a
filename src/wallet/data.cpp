/*
 * Turns the wallet record into compact JSON and back, and converts secret bytes to and from hex.
 * On writing, one function emits the keys in a fixed order through a small appender into a single
 * buffer. On reading, a cursor-based parser walks the text once and a generic record reader maps
 * each key or array position to a field number, which small per-record callbacks use to fill the
 * structure in place. Failure travels as a plain false through the callbacks, while the parser
 * keeps the message of the first fault for the top-level reader to return.
 */
#include "wallet/data.h"

#include <array>
#include <charconv>
#include <cstring>

namespace klov {
namespace {

// Where the run from `from` on ends that holds no quotation mark, no backslash and no
// byte below 0x20: what the writer copies unescaped and the reader copies straight.
// Eight bytes at a time, since raw transactions make up most of a file.
std::size_t plain_run_end(std::string_view s, std::size_t from) {
  // Multiplying ones by a byte value repeats that value in all eight bytes, so one subtraction or
  // XOR tests eight characters together.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    // A quotation mark makes its byte of q zero; 0x00 - 0x01 sets the top bit and ~q keeps it. The
    // third term does the same for bytes below 0x20, and ~v drops bytes from 0x80 up. A borrow can
    // mark bytes above a real hit, but it starts only at a real hit, so a nonzero result means
    // that one of the eight bytes does stop the run.
    std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v);
    if (hit & highs) break;
  }
  // Finds the exact stop inside the block that broke the loop above, and covers the last bytes
  // when fewer than eight remain. As the position is not taken from the mask, the byte order of
  // the machine does not matter.
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

// ---- Writing --------------------------------------------------------------------------

class JsonOut {
 public:
  explicit JsonOut(SecretBytes& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(as_bytes(text)); }
  void ch(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void number(std::uint64_t v) {
    // The largest value, 18446744073709551615, has 20 digits and to_chars writes no terminator, so
    // the conversion cannot run out of room and its error code is not looked at.
    char buf[20];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  void optional(const auto& v) {
    if (v)
      number(*v);
    else
      raw("null");
  }
  // Names go through the same escaping as values, which matters for keys that come from the data,
  // such as those of contacts.
  void key(std::string_view name) {
    string(name);
    ch(':');
  }
  // The escape set of the file; runs of plain bytes are copied in one piece.
  void string(std::string_view text) {
    ch('"');
    // run is the start of the text not yet copied. For a"b the loop stops at i = 1, copies a, sets
    // run to 2 and writes the escaped mark; the next search ends at 3 and the line after the loop
    // copies b.
    std::size_t run = 0;
    for (std::size_t i = plain_run_end(text, 0); i < text.size();
         i = plain_run_end(text, i + 1)) {
      auto c = static_cast<std::uint8_t>(text[i]);
      raw(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case 0x08: raw("\\b"); break;
        case 0x09: raw("\\t"); break;
        case 0x0A: raw("\\n"); break;
        case 0x0C: raw("\\f"); break;
        case 0x0D: raw("\\r"); break;
        default: {
          static constexpr char digits[] = "0123456789abcdef";
          char esc[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
          raw(std::string_view(esc, 6));
        }
      }
    }
    raw(text.substr(run));
    ch('"');
  }

 private:
  // Borrowed: the buffer must outlive this writer, and text is appended after whatever it already
  // holds.
  SecretBytes& out_;
};

// Gives the starting capacity, not a limit, since escapes can make the text longer. The 16 for a
// label covers ten key digits, four quotation marks, a colon and a comma; the 6 for a contact
// covers the same without the digits.
std::size_t size_estimate(const Data& d) {
  std::size_t n = 512 + d.programs.size() * 59 + d.trail.size() * 80;
  for (const auto& [k, v] : d.labels) n += v.size() + 16;
  for (const auto& [k, v] : d.contacts) n += k.size() + v.size() + 6;
  for (const auto& [k, tx] : d.txs) n += k.size() + tx.raw.size() + tx.note.size() + 110;
  return n;
}

// ---- Reading --------------------------------------------------------------------------

// Sinks for string contents: a text, a wiped buffer, or nothing (skipped values).
struct Discard {};

// The overload is picked by the type of the sink, so one string parser serves ordinary texts, the
// seed and skipped values. A discarded string is still checked for bad escapes and control
// characters.
void append_to(std::string& out, std::string_view part) { out.append(part); }
void append_to(SecretString& out, std::string_view part) { out.append(part); }
void append_to(Discard&, std::string_view) {}

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
constexpr std::uint64_t kMaxU64 = 0xFFFFFFFFFFFFFFFF;
// Unknown values are skipped recursively; this bounds the stack a file can ask for.
constexpr int kMaxDepth = 128;

class JsonIn {
 public:
  explicit JsonIn(std::string_view text) : t_(text) {}

  const std::string& fault() const { return fault_; }

  bool fail_at(std::size_t pos, std::string_view what) {
    // The first fault stays. Callers may go on to another check after a failed one, as those of
    // null() do, and must not replace the message that names the real cause.
    if (!fault_.empty()) return false;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    fault_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(column);
    return false;
  }
  bool fail(std::string_view what) { return fail_at(pos_, what); }
  // At the end of the text every expectation fails the same way.
  bool fail_expected(std::string_view what) {
    ws();
    return fail(pos_ >= t_.size() ? "unexpected end of the file" : what);
  }

  void ws() {
    while (pos_ < t_.size() &&
           (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  // Moves past blanks but not past the byte it returns. The cast to unsigned char keeps a byte
  // 0xFF (255) apart from -1, the sign for the end of the text.
  int peek() {
    ws();
    return pos_ < t_.size() ? static_cast<unsigned char>(t_[pos_]) : -1;
  }
  std::size_t pos() const { return pos_; }
  bool at_end() {
    ws();
    return pos_ >= t_.size();
  }

  template <class Out>
  bool string(Out& out) {
    // Appends to out without clearing it, so callers pass an empty one. After a failure out may
    // hold the part read so far.
    if (peek() != '"') return fail_expected("expected a string");
    ++pos_;
    for (;;) {
      if (pos_ >= t_.size()) return fail("unexpected end of the file inside a string");
      auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character inside a string");
      if (c != '\\') {
        // The byte at pos_ has just been shown to be plain, so the run has at least one byte and
        // the loop moves forward.
        std::size_t end = plain_run_end(t_, pos_);
        append_to(out, t_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // A whole number in [0, max]: no sign, fraction or exponent.
  bool whole(std::uint64_t max, std::uint64_t& out) {
    int c = peek();
    std::size_t start = pos_;
    auto range_text = [&] {
      return std::string("expected a whole number from 0 to ") + std::to_string(max);
    };
    // Separates a value that is no number at all, where the end of the text gets its own message,
    // from a number that is read whole and then refused, such as -5 or 1.5.
    if (c != '-' && !(c >= '0' && c <= '9')) return fail_expected(range_text());
    bool plain = true;
    if (!number_token(plain)) return false;
    if (!plain) return fail_at(start, range_text());
    std::uint64_t v = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      auto d = static_cast<std::uint64_t>(t_[i] - '0');
      // Tests for overflow before multiplying. With v = 1844674407370955161 a digit 5 passes and
      // gives exactly the largest 64-bit value; a digit 6 lowers the quotient to
      // 1844674407370955160 and is refused.
      if (v > (kMaxU64 - d) / 10) return fail_at(start, range_text());
      v = v * 10 + d;
    }
    if (v > max) return fail_at(start, range_text());
    // out changes only on success, so a refused number leaves the caller's value as it was.
    out = v;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!whole(kMaxU32, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool u64(std::uint64_t& out) { return whole(kMaxU64, out); }

  // False has two meanings: another kind of value follows and nothing was consumed, or a word such
  // as nul was refused and the fault is set. Callers may try a number next in either case; in the
  // second, that attempt fails at the same n and the first message is kept.
  bool null() {
    if (peek() != 'n') return false;
    return literal("null");
  }
  bool boolean(bool& out) {
    int c = peek();
    if (c == 't') {
      out = true;
      return literal("true");
    }
    if (c == 'f') {
      out = false;
      return literal("false");
    }
    return fail_expected("expected true or false");
  }

  // Calls member(key, key_position) for each member; the value is left to it.
  template <class F>
  bool object(F&& member) {
    if (peek() != '{') return fail_expected("expected an object");
    ++pos_;
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      // Skips blanks before noting the position, so that a fault about the key points at its
      // opening quotation mark.
      ws();
      std::size_t key_pos = pos_;
      std::string key;
      if (!string(key)) return false;
      if (peek() != ':') return fail_expected("expected ':'");
      ++pos_;
      // The key is passed on without a check for repeats; refusing duplicates is up to the
      // callback. The callback must consume exactly one value, since a comma or closing brace is
      // expected right after it.
      if (!member(key, key_pos)) return false;
      int c = peek();
      ++pos_;
      if (c == '}') return true;
      // Steps back so that the fault names the unexpected byte. A comma followed by a closing
      // brace is refused on the next round, where a key string is expected.
      if (c != ',') return --pos_, fail_expected("expected ',' or '}'");
    }
  }
  // Calls element(i) for each element; the value is left to it.
  template <class F>
  bool array(F&& element) {
    if (peek() != '[') return fail_expected("expected an array");
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      // A trailing comma is refused here, because the callback then meets the closing bracket
      // instead of a value.
      if (!element(i)) return false;
      int c = peek();
      ++pos_;
      if (c == ']') return true;
      if (c != ',') return --pos_, fail_expected("expected ',' or ']'");
    }
  }

  bool skip_value(int depth = 0) {
    // The value first skipped has depth 0 and each object or array around a value adds one, so a
    // value at depth 129 is refused before it recurses further.
    if (depth > kMaxDepth) return fail("values nested too deeply");
    int c = peek();
    switch (c) {
      case '{':
        return object([&](const std::string&, std::size_t) { return skip_value(depth + 1); });
      case '[': return array([&](std::size_t) { return skip_value(depth + 1); });
      case '"': {
        Discard d;
        return string(d);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool plain = true;
          return number_token(plain);
        }
        return fail_expected("expected a value");
      }
    }
  }

 private:
  // Matches only the word itself. In nullx the word passes and the caller then fails at x, where
  // it expects a comma or a closing mark.
  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Checks the number grammar and moves past it; plain is cleared by a sign, a fraction
  // or an exponent.
  bool number_token(bool& plain) {
    // Precondition: pos_ stands on a minus sign or a digit, which callers have checked with
    // peek(); the first access below relies on it.
    auto digit = [&](std::size_t i) { return i < t_.size() && t_[i] >= '0' && t_[i] <= '9'; };
    std::size_t start = pos_, i = pos_;
    if (t_[i] == '-') {
      plain = false;
      ++i;
    }
    if (!digit(i)) return fail_at(start, "invalid number");
    // A leading zero ends the whole part. For 007 the token is the first 0, and the caller then
    // fails on the second one.
    if (t_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < t_.size() && t_[i] == '.') {
      plain = false;
      ++i;
      if (!digit(i)) return fail_at(start, "invalid number");
      while (digit(i)) ++i;
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      plain = false;
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (!digit(i)) return fail_at(start, "invalid number");
      while (digit(i)) ++i;
    }
    // The cursor moves only once the whole token is valid; until then faults are reported at its
    // start.
    pos_ = i;
    return true;
  }

  // Reads four digits from pos_, so 00e9 gives 0xE9. A fault points at the offending digit, not at
  // the start of the escape.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= t_.size()) return fail("unexpected end of the file inside a string");
      char c = t_[pos_];
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid \\u escape");
      v = v << 4 | d;
      ++pos_;
    }
    return true;
  }

  template <class Out>
  bool escape(Out& out) {
    // Remembers the backslash, so that an invalid escape or a lone surrogate is reported where the
    // escape begins.
    std::size_t start = pos_;
    ++pos_;  // the backslash
    if (pos_ >= t_.size()) return fail("unexpected end of the file inside a string");
    char c = t_[pos_++];
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unicode_escape(out, start);
      default: return fail_at(start, "invalid escape");
    }
    append_to(out, std::string_view(&plain, 1));
    return true;
  }

  template <class Out>
  bool unicode_escape(Out& out, std::size_t start) {
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // A low half may not come first. A high half must be followed at once by a second escape
    // holding a low half, so no surrogate value reaches the encoding below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(start, "lone surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (t_.substr(pos_, 2) != "\\u") return fail_at(start, "lone surrogate in a \\u escape");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(start, "lone surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    char buf[4];
    std::size_t n;
    // Picks the shortest UTF-8 form: one byte below 0x80, two below 0x800, three below 0x10000,
    // otherwise four. The lead byte holds the top bits and each further byte six more.
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | cp >> 6);
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | cp >> 12);
      buf[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | cp >> 18);
      buf[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    append_to(out, std::string_view(buf, n));
    return true;
  }

  // A view only: the text must outlive the reader. pos_ counts bytes in it, and an empty fault_
  // means that nothing has failed yet.
  std::string_view t_;
  std::size_t pos_ = 0;
  std::string fault_;
};

// A record read either as an object (keys in any order, each at most once, unknown keys
// skipped, the required ones present) or as an array of its values in field order (at
// least min_values of them). field(i) reads the value of field i.
template <std::size_t N, class F>
bool read_record(JsonIn& in, std::string_view what, const std::array<std::string_view, N>& names,
                 unsigned required, std::size_t min_values, F&& field) {
  if (in.peek() == '[') {
    std::size_t count = 0;
    if (!in.array([&](std::size_t i) {
          // Checked before field is called, so the callbacks get no index of N or above and can
          // let their default case stand for the last field.
          if (i >= N)
            return in.fail(std::string("more than ") + std::to_string(N) + " values in " +
                           std::string(what));
          count = i + 1;
          return field(i);
        }))
      return false;
    if (count < min_values)
      return in.fail_at(in.pos() - 1, std::string("expected ") +
                                          (min_values == N ? "" : "at least ") +
                                          std::to_string(min_values) + " values in " +
                                          std::string(what));
    return true;
  }
  if (in.peek() != '{') return in.fail_expected(std::string("expected ") + std::string(what));
  // Bit i stands for names[i], here and in required, so N must not exceed the number of bits in
  // unsigned.
  unsigned seen = 0;
  if (!in.object([&](const std::string& key, std::size_t key_pos) {
        for (std::size_t i = 0; i < N; ++i) {
          if (key != names[i]) continue;
          // A repeat is refused before field runs, so the second value cannot overwrite the first
          // or be appended to it.
          if (seen & (1u << i))
            return in.fail_at(key_pos, "duplicate key \"" + key + "\" in " + std::string(what));
          seen |= 1u << i;
          return field(i);
        }
        return in.skip_value();
      }))
    return false;
  // Reports the first missing key in field order. A key whose value is null counts as present.
  for (std::size_t i = 0; i < N; ++i)
    if ((required & (1u << i)) && !(seen & (1u << i)))
      return in.fail_at(in.pos() - 1, "missing key \"" + std::string(names[i]) + "\" in " +
                                          std::string(what));
  return true;
}

// The order of names must agree with the cases below, and also gives the order of the array form.
// 0x1F has all five bits set, so no field may be left out in either form.
bool read_encrypted(JsonIn& in, EncryptedSeed& e) {
  static constexpr std::array<std::string_view, 5> names = {"salt", "nonce", "data", "mem_kib",
                                                           "passes"};
  return read_record(in, "the encrypted seed", names, 0x1F, 5, [&](std::size_t i) {
    switch (i) {
      case 0: return in.string(e.salt);
      case 1: return in.string(e.nonce);
      case 2: return in.string(e.data);
      case 3: return in.u32(e.mem_kib);
      default: return in.u32(e.passes);
    }
  });
}

bool read_seed(JsonIn& in, StoredSeed& seed) {
  if (in.peek() != '{') return in.fail_expected("expected the seed object");
  std::size_t members = 0;
  if (!in.object([&](const std::string& key, std::size_t key_pos) {
        // Counts members before looking at the key, so a second one is refused whatever its name,
        // and exactly one form of the seed can be stored.
        if (members++ != 0) return in.fail_at(key_pos, "the seed object has more than one key");
        if (key == "Plain") {
          PlainSeed plain;
          if (!in.string(plain.hex)) return false;
          // The seed is replaced only after its value has been read in full; the move hands the
          // buffer over, as PlainSeed cannot be copied.
          seed = std::move(plain);
          return true;
        }
        if (key == "Encrypted") {
          EncryptedSeed e;
          if (!read_encrypted(in, e)) return false;
          seed = std::move(e);
          return true;
        }
        return in.fail_at(key_pos, "unknown form of the seed");
      }))
    return false;
  if (members == 0) return in.fail_at(in.pos() - 1, "the seed object is empty");
  return true;
}

// 0x05 sets bits 0 and 2: raw and time are required, while height, fee, dead and note may be
// missing. The array form needs three values because time is the third, so height must then be
// given, if only as null. Fields left out keep the defaults of WalletTx.
bool read_wallet_tx(JsonIn& in, WalletTx& tx) {
  static constexpr std::array<std::string_view, 6> names = {"raw", "height", "time",
                                                           "fee", "dead", "note"};
  return read_record(in, "a transaction record", names, 0x05, 3, [&](std::size_t i) {
    switch (i) {
      case 0: return in.string(tx.raw);
      case 1: {
        // A null clears the value and ends the field. Otherwise a number must follow, read into a
        // local first so that the optional is set only on success.
        if (in.null()) return tx.height.reset(), true;
        std::uint32_t h = 0;
        if (!in.u32(h)) return false;
        tx.height = h;
        return true;
      }
      case 2: return in.u64(tx.time);
      case 3: {
        if (in.null()) return tx.fee.reset(), true;
        std::uint64_t f = 0;
        if (!in.u64(f)) return false;
        tx.fee = f;
        return true;
      }
      case 4: return in.boolean(tx.dead);
      default: return in.string(tx.note);
    }
  });
}

// Label keys: decimal digits only, as a u32.
std::optional<std::uint32_t> label_index(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication, which
    // therefore fits in 64 bits however long the key is. Leading zeros are accepted: 007 gives 7.
    if (v > kMaxU32) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// All ten fields are required in both forms (0x3FF has ten bits set). The numbers in the switch
// follow the order of names, which is also the order that write_wallet_json uses; a new field has
// to be placed alike in all three.
bool read_data(JsonIn& in, Data& d) {
  static constexpr std::array<std::string_view, 10> names = {
      "format", "network", "seed",     "programs", "next",
      "receive", "labels", "contacts", "trail",    "txs"};
  return read_record(in, "the wallet", names, 0x3FF, 10, [&](std::size_t i) {
    switch (i) {
      case 0: return in.u32(d.format);
      case 1: return in.string(d.network);
      case 2: return read_seed(in, d.seed);
      case 3:
        // The entry is added first and its text read straight into it. A failed read leaves a
        // partial entry, which read_wallet_json drops with the whole record.
        return in.array([&](std::size_t) { return in.string(d.programs.emplace_back()); });
      case 4: return in.u32(d.next);
      case 5: return in.u32(d.receive);
      case 6:
        return in.object([&](const std::string& key, std::size_t key_pos) {
          auto index = label_index(key);
          if (!index)
            return in.fail_at(key_pos, "a label key is not a whole number from 0 to 4294967295");
          // Duplicates are found by number, not by spelling, so the keys 1 and 01 collide.
          auto [it, fresh] = d.labels.try_emplace(*index);
          if (!fresh) return in.fail_at(key_pos, "duplicate key in \"labels\"");
          return in.string(it->second);
        });
      case 7:
        return in.object([&](const std::string& key, std::size_t key_pos) {
          // The key arrives with its escapes resolved, so two spellings of the same text count as
          // one key.
          auto [it, fresh] = d.contacts.try_emplace(key);
          if (!fresh) return in.fail_at(key_pos, "duplicate key in \"contacts\"");
          return in.string(it->second);
        });
      case 8:
        return in.array([&](std::size_t) {
          TrailEntry& e = d.trail.emplace_back();
          std::size_t count = 0;
          if (!in.array([&](std::size_t k) {
                // Counts the values seen, because the array reader accepts any number of them: a
                // third is refused inside the callback, a missing one after the closing bracket.
                count = k + 1;
                if (k == 0) return in.u32(e.height);
                if (k == 1) return in.string(e.block);
                return in.fail("a trail entry has more than two values");
              }))
            return false;
          if (count < 2) return in.fail_at(in.pos() - 1, "a trail entry needs two values");
          return true;
        });
      default:
        return in.object([&](const std::string& key, std::size_t key_pos) {
          auto [it, fresh] = d.txs.try_emplace(key);
          if (!fresh) return in.fail_at(key_pos, "duplicate key in \"txs\"");
          return read_wallet_tx(in, it->second);
        });
    }
  });
}

// Branch-free hex digit of a nibble: '0'..'9', then 'a'..'f'.
char hex_digit(std::uint32_t nibble) {
  // Expects 0 to 15. For 9 the difference is 0 and the result 57, the digit 9. For 10 the
  // subtraction wraps, the shifted value still has its low bits set, and 39 is added: 10 + 48 + 39
  // = 97, the letter a.
  return static_cast<char>(nibble + '0' + (((9u - nibble) >> 8) & 39u));
}

// All ones when lo <= c <= hi, else zero, without a branch.
std::uint32_t in_range(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
  // An unsigned difference that wraps has its top bit set, provided the arguments are far below
  // 2^31, as characters are. For c = 47 and lo = 48 the first factor is 0, so the mask is 0; for c
  // = 53 within 48 to 57 both are 1 and 0 - 1 gives all ones.
  std::uint32_t inside = ((c - lo) >> 31 ^ 1u) & ((hi - c) >> 31 ^ 1u);
  return 0u - inside;
}

}  // namespace

SecretString secret_to_hex(ByteView bytes) {
  SecretString out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(hex_digit(b >> 4));
    out.push_back(hex_digit(b & 15u));
  }
  return out;
}

std::optional<SecretBytes> secret_from_hex(std::string_view text) {
  // Two digits make one byte, so an odd length is refused before the loop. An empty text passes
  // and gives an empty buffer, not none.
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<unsigned char>(text[i]);
    std::uint32_t digit = in_range(c, '0', '9'), lower = in_range(c, 'a', 'f'),
                  upper = in_range(c, 'A', 'F');
    // The three ranges do not overlap, so at most one mask lets its value through; a character
    // outside them gives 0 here and sets bits in bad.
    std::uint32_t v = ((c - '0') & digit) | ((c - 'a' + 10) & lower) | ((c - 'A' + 10) & upper);
    bad |= ~(digit | lower | upper);
    // The first digit of a pair moves up when the second arrives: 3f gives 0x03 and then 0x3F.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | (v & 15u));
  }
  // Looked at only after the loop, so the number of steps does not tell where a wrong digit
  // stands.
  if (bad != 0) return std::nullopt;
  return out;
}

Data Data::fresh(std::string_view network, ByteView seed) {
  Data d;
  d.format = kWalletFormat;
  d.network = std::string(network);
  // The length of the seed is not checked here; 32 bytes give the 64 digits that PlainSeed
  // describes.
  d.seed = PlainSeed{secret_to_hex(seed)};
  d.next = 2;
  d.receive = 1;
  d.labels[0] = "Mining";
  d.labels[1] = "Your address";
  return d;
}

SecretBytes write_wallet_json(const Data& d) {
  SecretBytes buf;
  buf.reserve(size_estimate(d));
  JsonOut out(buf);
  out.raw("{\"format\":");
  out.number(d.format);
  out.raw(",\"network\":");
  out.string(d.network);
  out.raw(",\"seed\":{");
  // The variant has just two forms, so the other branch can fetch EncryptedSeed without a further
  // test.
  if (const auto* plain = std::get_if<PlainSeed>(&d.seed)) {
    out.key("Plain");
    out.string(plain->hex.view());
  } else {
    const auto& e = std::get<EncryptedSeed>(d.seed);
    out.raw("\"Encrypted\":{\"salt\":");
    out.string(e.salt);
    out.raw(",\"nonce\":");
    out.string(e.nonce);
    out.raw(",\"data\":");
    out.string(e.data);
    out.raw(",\"mem_kib\":");
    out.number(e.mem_kib);
    out.raw(",\"passes\":");
    out.number(e.passes);
    // Closes the inner object of the encrypted form; the brace that closes the seed object itself
    // is written below for both forms.
    out.ch('}');
  }
  out.raw("},\"programs\":[");
  for (std::size_t i = 0; i < d.programs.size(); ++i) {
    if (i) out.ch(',');
    out.string(d.programs[i]);
  }
  out.raw("],\"next\":");
  out.number(d.next);
  out.raw(",\"receive\":");
  out.number(d.receive);
  out.raw(",\"labels\":{");
  // Maps are walked without an index, so this flag decides on the comma. It has to be set again
  // before each map.
  bool first = true;
  for (const auto& [index, label] : d.labels) {
    if (!first) out.ch(',');
    first = false;
    // The key is a number but JSON requires a string, hence the marks written by hand; digits need
    // no escaping. The map is ordered by number, so 2 comes before 10.
    out.ch('"');
    out.number(index);
    out.raw("\":");
    out.string(label);
  }
  out.raw("},\"contacts\":{");
  first = true;
  for (const auto& [address, name] : d.contacts) {
    if (!first) out.ch(',');
    first = false;
    out.key(address);
    out.string(name);
  }
  out.raw("},\"trail\":[");
  for (std::size_t i = 0; i < d.trail.size(); ++i) {
    if (i) out.ch(',');
    out.ch('[');
    out.number(d.trail[i].height);
    out.ch(',');
    out.string(d.trail[i].block);
    out.ch(']');
  }
  out.raw("],\"txs\":{");
  first = true;
  for (const auto& [txid, tx] : d.txs) {
    if (!first) out.ch(',');
    first = false;
    out.key(txid);
    out.raw("{\"raw\":");
    out.string(tx.raw);
    out.raw(",\"height\":");
    out.optional(tx.height);
    out.raw(",\"time\":");
    out.number(tx.time);
    out.raw(",\"fee\":");
    out.optional(tx.fee);
    out.raw(tx.dead ? ",\"dead\":true" : ",\"dead\":false");
    out.raw(",\"note\":");
    out.string(tx.note);
    out.ch('}');
  }
  out.raw("}}");
  return buf;
}

std::expected<Data, std::string> read_wallet_json(std::string_view text) {
  JsonIn in(text);
  Data d;
  if (!read_data(in, d)) return std::unexpected(in.fault());
  // Only blanks may follow the wallet, so a file with anything after its closing mark is refused
  // even though the record itself was read in full.
  if (!in.at_end()) {
    in.fail("trailing characters after the wallet");
    return std::unexpected(in.fault());
  }
  return d;
}

}  // namespace klov
