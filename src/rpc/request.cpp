/*
 * Reads JSON-RPC request bodies and single parameter values with a hand-written, recursive JSON
 * reader, and builds requests from ready parts. parse_rpc_body and param_text check the UTF-8
 * first and then run a fresh RpcBodyReader, whose cursor only moves forward. Its methods return
 * false at the first fault after recording text and place, and message() turns these into the
 * error. Method and parameters are gathered as offsets into the request's one storage buffer and
 * become views only when parsing is over, because the buffer may move while it grows.
 */
#include "rpc/request.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "rpc/json_write.h"

namespace klov {

namespace {

// A piece of a growing buffer, held as offset and length because a view would dangle once the
// buffer is reallocated.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Expects a code point up to 0x10FFFF that is no surrogate, which string() makes sure of before it
// calls. 0xE9 takes the two-byte branch and gives C3 A9.
void append_utf8(SecretString& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(std::string_view(b, n));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A strict reader over UTF-8 text that is already known to be well-formed. Each value is
// either skipped (only checked) or appended to an output buffer: strings decoded where
// the caller wants their characters, everything else in compact form. The first fault
// stops it; nothing is thrown.
class RpcBodyReader {
 public:
  // The reader holds only a view, so the text must outlive it. The cursor is never reset: one
  // reader serves one read.
  explicit RpcBodyReader(std::string_view text) : s_(text) {}

  // A body that is valid JSON but no object is accepted and leaves method and parameters unset;
  // telling that apart is up to the caller.
  std::expected<RpcRequest, std::string> read_request() {
    RpcRequest req;
    skip_blanks();
    bool ok;
    if (at_end()) ok = fail_at_end("EOF while parsing a value");
    else if (s_[i_] == '{') ok = top_object(req);
    else ok = value(nullptr, 1);
    // Skipped after a fault, so that "trailing characters" cannot replace the first message.
    if (ok) ok = finish();
    if (!ok) return std::unexpected(message());

    // Nothing is appended to the storage from here on, so views into it can now be taken.
    std::string_view all = req.storage_.view();
    if (method_) req.method_ = all.substr(method_->offset, method_->length);
    req.params_.reserve(params_.size());
    for (const Span& p : params_) req.params_.push_back(all.substr(p.offset, p.length));
    return req;
  }

  // A string yields its decoded characters without quotes, any other value its compact JSON text:
  // "a\n" gives two characters, [1, 2] gives [1,2].
  std::expected<std::string, std::string> read_param_text() {
    SecretString out;
    skip_blanks();
    bool ok;
    if (at_end()) ok = fail_at_end("EOF while parsing a value");
    else if (s_[i_] == '"') ok = string(&out);
    else ok = value(&out, 1);
    if (ok) ok = finish();
    if (!ok) return std::unexpected(message());
    return std::string(out.view());
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // Records a fault at a byte that is there. The result is always false, so callers can report and
  // leave in one return.
  bool fail(const char* what, std::size_t at) {
    fault_ = what;
    fault_at_ = at;
    fault_at_end_ = false;
    return false;
  }
  // Records that the text ended too early; the flag makes message() count the column differently.
  bool fail_at_end(const char* what) {
    fault_ = what;
    fault_at_ = s_.size();
    fault_at_end_ = true;
    return false;
  }

  bool finish() {
    skip_blanks();
    if (!at_end()) return fail("trailing characters", i_);
    return true;
  }

  std::string message() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < fault_at_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = fault_at_ - line_start + (fault_at_end_ ? 0 : 1);
    return std::string(fault_) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
  }

  // Any value at i_ (blanks before it skipped); compact form to out when given.
  bool value(SecretString* out, int depth) {
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        if (out == nullptr) return string(nullptr);
        SecretString text;
        if (!string(&text)) return false;
        append_json_string(*out, text.view());
        return true;
      }
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
        return fail("expected value", i_);
    }
  }

  // Checks byte by byte, so "nul" is an early end while "nuxl" fails at the x. What follows the
  // word is left to the caller: in "nullx" the x is refused there.
  bool literal(std::string_view word, SecretString* out) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (s_[i_] != word[k]) return fail("expected ident", i_);
      ++i_;
    }
    if (out) out->append(word);
    return true;
  }

  // At '"': the decoded characters to out when given.
  bool string(SecretString* out) {
    // Steps over the opening quote; callers have already seen it.
    ++i_;
    for (;;) {
      // Copy the plain run in one piece.
      std::size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // Bytes from 0x80 up are copied unchecked, which relies on the UTF-8 check made before the
      // reader was started.
      if (out && i_ > run) out->append(s_.substr(run, i_ - run));
      if (at_end()) return fail_at_end("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // The run above stops at a quote, a backslash or a control character, and at this point only
      // the last is left.
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      ++i_;
      if (at_end()) return fail_at_end("EOF while parsing a string");
      char e = s_[i_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return fail("invalid escape", i_);
      }
      if (e != 'u') {
        ++i_;
        if (out) out->push_back(plain);
        continue;
      }
      ++i_;
      auto unit = hex4();
      if (!unit) return false;
      std::uint32_t cp = *unit;
      // A trailing surrogate may not come first. The cursor is already past the four digits, so i_
      // - 1 points at the last of them.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", i_ - 1);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_end()) return fail_at_end("EOF while parsing a string");
        if (s_[i_] != '\\') return fail("lone leading surrogate in hex escape", i_);
        if (i_ + 1 >= s_.size()) return fail_at_end("EOF while parsing a string");
        if (s_[i_ + 1] != 'u') return fail("lone leading surrogate in hex escape", i_ + 1);
        i_ += 2;
        auto low = hex4();
        if (!low) return false;
        if (*low < 0xDC00 || *low > 0xDFFF)
          return fail("lone leading surrogate in hex escape", i_ - 1);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
    }
  }

  // Reads exactly four hex digits. On nullopt the fault is already recorded, so the caller just
  // returns false.
  std::optional<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) {
        fail_at_end("EOF while parsing a string");
        return std::nullopt;
      }
      int h = hex_value(s_[i_]);
      if (h < 0) {
        fail("invalid escape", i_);
        return std::nullopt;
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  // Checks the JSON grammar by hand first, since from_chars is laxer, and notes where the digits
  // lie. Integers that fit 64 bits keep their digits; everything else goes through a double, so
  // 1e2 is written as 100.0.
  bool number(SecretString* out) {
    std::size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return fail_at_end("EOF while parsing a value");
    if (s_[i_] == '0') {
      // Nothing may follow a leading zero but a fraction or an exponent: in "01" the number ends
      // here and the caller refuses the 1.
      ++i_;
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return fail("invalid number", i_);
    }
    std::size_t int_end = i_;
    // Equal begin and end mean that there is no fraction; the grammar demands at least one digit
    // after the point.
    std::size_t frac_begin = i_, frac_end = i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail("invalid number", i_);
      frac_begin = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      frac_end = i_;
    }
    bool has_exp = false;
    std::int64_t exp = 0;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      has_exp = true;
      ++i_;
      bool exp_negative = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail("invalid number", i_);
      while (i_ < s_.size() && is_digit(s_[i_])) {
        // Saturate: only the sign of a huge exponent matters below.
        if (exp < 1'000'000'000) exp = exp * 10 + (s_[i_] - '0');
        ++i_;
      }
      if (exp_negative) exp = -exp;
    }
    std::string_view text = s_.substr(start, i_ - start);
    std::string_view int_digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));

    // An integer too large for this branch falls through to the double below, such as
    // 18446744073709551616, one above the uint64 maximum.
    if (frac_end == frac_begin && !has_exp) {
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
      if (r.ec == std::errc()) {
        // The magnitude of the int64 minimum, so negative integers are kept exactly down to
        // -9223372036854775808.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
        if (!negative) {
          if (out) out->append(int_digits);
          return true;
        }
        if (magnitude <= kMinMagnitude) {
          if (out) {
            // Integer -0 is written as 0.
            if (magnitude != 0) out->push_back('-');
            out->append(int_digits);
          }
          return true;
        }
      }
    }

    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow or underflow: tell them apart by the place of the first significant
      // digit. Underflow reads as zero, as the nearest double.
      std::string_view frac = s_.substr(frac_begin, frac_end - frac_begin);
      // The power of ten of the first nonzero digit: 2 for 250, -2 for 0.05.
      std::int64_t place = 0;
      bool found = false;
      for (std::size_t k = 0; k < int_digits.size() && !found; ++k)
        if (int_digits[k] != '0') {
          place = static_cast<std::int64_t>(int_digits.size() - k) - 1;
          found = true;
        }
      for (std::size_t k = 0; k < frac.size() && !found; ++k)
        if (frac[k] != '0') {
          place = -static_cast<std::int64_t>(k) - 1;
          found = true;
        }
      // 1e400 has place 0 and exponent 400, so the sum is positive and the number is refused;
      // 1e-400 gives -400 and becomes zero.
      if (found && place + exp > 0) return fail("number out of range", start);
      // The sign survives here: -1e-400 is written as -0.0.
      v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail("invalid number", start);
    }
    if (out) append_json_double(*out, v);
    return true;
  }

  bool array(SecretString* out, int depth) {
    // The limit bounds the recursion through value(), array() and object(), and so the stack that
    // nested input can use. Skipped values are held to it too.
    if (depth > kRpcMaxJsonDepth) return fail("recursion limit exceeded", i_);
    ++i_;
    if (out) out->push_back('[');
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      if (out) out->push_back(']');
      return true;
    }
    for (;;) {
      if (!value(out, depth + 1)) return false;
      if (!after_element(']', "EOF while parsing a list", "expected `,` or `]`")) return false;
      // Read straight after after_element(), because every nested array or object sets closed_
      // again.
      if (closed_) {
        if (out) out->push_back(']');
        return true;
      }
      if (out) out->push_back(',');
    }
  }

  // After an element or member: ',' (not followed by the closing bracket) or the closing
  // bracket itself, which sets closed_.
  bool after_element(char close, const char* eof_text, const char* expected_text) {
    closed_ = false;
    skip_blanks();
    if (at_end()) return fail_at_end(eof_text);
    if (s_[i_] == close) {
      ++i_;
      closed_ = true;
      return true;
    }
    if (s_[i_] != ',') return fail(expected_text, i_);
    ++i_;
    skip_blanks();
    if (at_end()) return fail_at_end(eof_text);
    // Caught here, so the loops can take it that another element or member follows whenever
    // closed_ is false.
    if (s_[i_] == close) return fail("trailing comma", i_);
    return true;
  }

  // One member of an object, as two pieces of the scratch buffer: the decoded key and the value's
  // compact text.
  struct Member {
    Span key;
    Span value;
  };

  // At a member's key; the key decoded to key_out when given, then the ':'.
  bool member_key(SecretString* key_out) {
    if (s_[i_] != '"') return fail("key must be a string", i_);
    if (!string(key_out)) return false;
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (s_[i_] != ':') return fail("expected `:`", i_);
    ++i_;
    return true;
  }

  // Writes members in byte order of their keys, one per key. For {"b":1,"a":2,"b":3} scratch holds
  // b1a2b3, sorting gives a, b, b, and the output is {"a":2,"b":3}. Without out the members are
  // only checked.
  bool object(SecretString* out, int depth) {
    if (depth > kRpcMaxJsonDepth) return fail("recursion limit exceeded", i_);
    ++i_;
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      if (out) out->append("{}");
      return true;
    }
    // Compact form: members gathered first, then written in key order.
    SecretString scratch;
    std::vector<Member> members;
    // A null sink passes the skip mode on to keys and nested values, so nothing is gathered.
    SecretString* sink = out ? &scratch : nullptr;
    for (;;) {
      Member m;
      m.key.offset = scratch.size();
      if (!member_key(sink)) return false;
      m.key.length = scratch.size() - m.key.offset;
      m.value.offset = scratch.size();
      if (!value(sink, depth + 1)) return false;
      m.value.length = scratch.size() - m.value.offset;
      if (out) members.push_back(m);
      if (!after_element('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
      if (closed_) break;
    }
    if (!out) return true;

    std::string_view all = scratch.view();
    auto key = [&](const Member& m) { return all.substr(m.key.offset, m.key.length); };
    // Equal keys stay in text order: their offsets in scratch grow with it.
    std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
      auto ka = key(a), kb = key(b);
      // Every value adds at least one byte to scratch, so no two members share a key offset, even
      // with empty keys; the order is therefore fixed although std::sort is not stable.
      return ka != kb ? ka < kb : a.key.offset < b.key.offset;
    });
    out->push_back('{');
    bool first = true;
    for (std::size_t k = 0; k < members.size(); ++k) {
      // Of equal keys the last in the text counts.
      if (k + 1 < members.size() && key(members[k]) == key(members[k + 1])) continue;
      if (!first) out->push_back(',');
      first = false;
      // The key was stored decoded and must be escaped again, while the value is already JSON text
      // and is copied as it is.
      append_json_string(*out, key(members[k]));
      out->push_back(':');
      out->append(all.substr(members[k].value.offset, members[k].value.length));
    }
    out->push_back('}');
    return true;
  }

  // The outermost object of a request: "method" and "params" are kept, the rest checked.
  bool top_object(RpcRequest& req) {
    // Method and parameters share this buffer, one after the other as they come in the text,
    // without separators; the spans tell them apart.
    SecretString& store = req.storage_;
    ++i_;
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    SecretString key;
    for (;;) {
      key.clear();
      if (!member_key(&key)) return false;
      skip_blanks();
      bool is_method = key.view() == "method", is_params = key.view() == "params";
      if (is_method && !at_end() && s_[i_] == '"') {
        Span m{store.size(), 0};
        if (!string(&store)) return false;
        m.length = store.size() - m.offset;
        method_ = m;
      } else if (is_params && !at_end() && s_[i_] == '[') {
        // A repeated "params" replaces the earlier one. The old bytes stay in the storage, but no
        // span points at them any more.
        params_.clear();
        if (!params_array(store)) return false;
      } else {
        // The last member counts even when its type is wrong: {"method":"a","method":1} ends with
        // no method, and a "params" that is no array leaves the list empty. Neither is a fault
        // here.
        if (is_method) method_.reset();
        if (is_params) params_.clear();
        // Depth 2, because the outermost object is level 1.
        if (!value(nullptr, 2)) return false;
      }
      if (!after_element('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
      if (closed_) return true;
    }
  }

  // Adds one span per element to params_, which the caller has emptied.
  bool params_array(SecretString& store) {
    ++i_;
    skip_blanks();
    if (at_end()) return fail_at_end("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_blanks();
      Span p{store.size(), 0};
      // Strings are stored decoded and without quotes, so "5" and 5 both leave the text 5.
      // Elements are level 3, below the request object and this array.
      bool ok = !at_end() && s_[i_] == '"' ? string(&store) : value(&store, 3);
      if (!ok) return false;
      p.length = store.size() - p.offset;
      params_.push_back(p);
      if (!after_element(']', "EOF while parsing a list", "expected `,` or `]`")) return false;
      if (closed_) return true;
    }
  }

  std::string_view s_;
  // Offset of the next byte to read.
  std::size_t i_ = 0;
  // Answer of the latest after_element() call: true when it consumed the closing bracket.
  bool closed_ = false;
  // Points at string literals, so it needs no owner.
  const char* fault_ = "";
  std::size_t fault_at_ = 0;
  bool fault_at_end_ = false;
  // Empty until a string "method" was read; a present but empty method is a span of length 0.
  std::optional<Span> method_;
  std::vector<Span> params_;
};

// Lays method and parameters end to end: "getblock" with "12" and "x" takes 11 bytes, and the
// parameter views start at 8 and 10. The text is taken as given, without a UTF-8 or JSON check.
RpcRequest RpcRequest::make(std::string_view method, std::span<const std::string_view> params) {
  RpcRequest req;
  std::size_t total = method.size();
  for (auto p : params) total += p.size();
  // One allocation up front, so the views taken below stay valid.
  req.storage_.reserve(total);
  req.storage_.append(method);
  for (auto p : params) req.storage_.append(p);
  std::string_view all = req.storage_.view();
  req.method_ = all.substr(0, method.size());
  std::size_t at = method.size();
  req.params_.reserve(params.size());
  for (auto p : params) {
    req.params_.push_back(all.substr(at, p.size()));
    at += p.size();
  }
  return req;
}

// The UTF-8 check comes first because the reader passes on bytes from 0x80 up without looking at
// them.
std::expected<RpcRequest, std::string> parse_rpc_body(std::string_view body) {
  if (!is_valid_utf8(body)) return std::unexpected(std::string(kRpcNotUtf8Text));
  return RpcBodyReader(body).read_request();
}

// Takes the JSON text of one value and gives it in the form a parameter of a parsed request has,
// with the same fault messages.
std::expected<std::string, std::string> param_text(std::string_view json_value) {
  if (!is_valid_utf8(json_value)) return std::unexpected(std::string(kRpcNotUtf8Text));
  return RpcBodyReader(json_value).read_param_text();
}

}  // namespace klov
