/*
 * Reads HTTP/1.x requests from bytes that may arrive in pieces. find_head_end finds where a head
 * stops, parse_http_head splits and checks it, and body_framing decides from its headers how the
 * body is delimited. A chunked body then goes through ChunkedDecoder, which keeps its place
 * between calls. Framing that cannot be settled is refused, since a wrong body length would make
 * body bytes read as the next request.
 */
#include "rpc/http.h"

#include <optional>

namespace klov {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Serves both methods and header names. A blank is not a token character, so "Host : x" is refused
// for the blank before its colon.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so comparisons do not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls fn with each element of a comma-separated list, blanks trimmed, empty ones
// skipped.
template <class Fn>
void for_each_list_item(std::string_view value, Fn fn) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Without a further comma the count is npos, and substr takes the whole rest as the last item.
    std::string_view item = trim_blanks(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v at 1844674407370955161, a digit
    // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Longest chunk-size line extension or trailer line that is read.
constexpr std::size_t kMaxChunkLine = 4096;

}  // namespace

// Returns the head's length with its empty line included, or 0 while that line has not arrived.
// Lines may end in CR LF or in LF alone.
std::size_t find_head_end(std::string_view text, std::size_t searched) {
  // An ending can be split between two reads, so the search steps back into bytes already seen.
  // With 20 bytes searched that end in LF CR, an LF arriving at index 20 is matched from the LF at
  // index 18, and 21 is returned.
  std::size_t from = searched >= 3 ? searched - 3 : 0;
  for (std::size_t p = text.find('\n', from); p != std::string_view::npos;
       p = text.find('\n', p + 1)) {
    if (p + 1 < text.size() && text[p + 1] == '\n') return p + 2;
    if (p + 2 < text.size() && text[p + 1] == '\r' && text[p + 2] == '\n') return p + 3;
  }
  return 0;
}

std::string_view http_fault_status(HttpFault fault) {
  switch (fault) {
    case HttpFault::BadRequest: return "400 Bad Request";
    case HttpFault::HeadTooLarge: return "431 Request Header Fields Too Large";
    case HttpFault::VersionNotSupported: return "505 HTTP Version Not Supported";
    case HttpFault::NotImplemented: return "501 Not Implemented";
  }
  return "400 Bad Request";
}

bool http_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Expects exactly one head, from the request line to the empty line that closes it. Blank lines
// before the request line must already be gone, as an empty first line has no blanks to split at
// and is refused.
std::expected<HttpHead, HttpFault> parse_http_head(std::string_view head) {
  if (head.size() > kHttpMaxHeadBytes) return std::unexpected(HttpFault::HeadTooLarge);
  HttpHead out;
  bool first = true;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    if (nl == std::string_view::npos) return std::unexpected(HttpFault::BadRequest);
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (first) {
      first = false;
      std::size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return std::unexpected(HttpFault::BadRequest);
      // Everything after the second blank counts as the version, so "GET /a b HTTP/1.1" yields the
      // version "b HTTP/1.1" and fails the length check below.
      std::size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return std::unexpected(HttpFault::BadRequest);
      out.method = line.substr(0, sp1);
      out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (!is_token(out.method) || out.target.empty())
        return std::unexpected(HttpFault::BadRequest);
      for (char c : out.target) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::unexpected(HttpFault::BadRequest);
      }
      if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
          version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return std::unexpected(HttpFault::BadRequest);
      // The form is checked before the major digit, so "HTTP/2.0" gets the 505 status but
      // "HTTP/11" the 400 one.
      if (version[5] != '1') return std::unexpected(HttpFault::VersionNotSupported);
      out.minor_version = version[7] - '0';
      // A later minor version is handled as 1.1.
      if (out.minor_version > 1) out.minor_version = 1;
      continue;
    }

    if (line.empty()) {
      // The empty line ends the head; nothing may follow it here.
      if (!head.empty()) return std::unexpected(HttpFault::BadRequest);
      return out;
    }
    if (is_blank(line.front())) return std::unexpected(HttpFault::BadRequest);  // folded
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(HttpFault::BadRequest);
    HttpHeader h;
    h.name = line.substr(0, colon);
    if (!is_token(h.name)) return std::unexpected(HttpFault::BadRequest);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    // One CR was taken off the line's end, so any CR still in the value is refused here. Tabs and
    // bytes above 0x7F pass.
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return std::unexpected(HttpFault::BadRequest);
    }
    h.value = value;
    // Tested before the insertion: exactly kHttpMaxHeaders headers are accepted, and one more is
    // refused.
    if (out.headers.size() == kHttpMaxHeaders) return std::unexpected(HttpFault::HeadTooLarge);
    out.headers.push_back(h);
  }
  // Reached when the text runs out before an empty line, and for an empty head.
  return std::unexpected(HttpFault::BadRequest);
}

// Headers may come in any order, so the loop only collects what they say and the choice of framing
// waits until all have been seen.
std::expected<BodyFraming, HttpFault> body_framing(const HttpHead& head) {
  BodyFraming f;
  f.head_method = head.method == "HEAD";
  f.close_after = head.minor_version == 0;
  bool chunked = false, other_coding = false, transfer_encoding = false;
  std::optional<std::uint64_t> length;
  for (const HttpHeader& h : head.headers) {
    if (http_name_equals(h.name, "transfer-encoding")) {
      transfer_encoding = true;
      for_each_list_item(h.value, [&](std::string_view item) {
        // A second "chunked" counts as another coding, so both "chunked, chunked" and "gzip,
        // chunked" end in NotImplemented.
        if (http_name_equals(item, "chunked") && !chunked) chunked = true;
        else other_coding = true;
      });
    } else if (http_name_equals(h.name, "content-length")) {
      auto v = parse_length(trim_blanks(h.value));
      // Repeated lengths must agree: two headers of 5 pass, 5 and 6 do not. A list such as "5, 5"
      // in one header fails, since a comma is no digit.
      if (!v || (length && *length != *v)) return std::unexpected(HttpFault::BadRequest);
      length = v;
    } else if (http_name_equals(h.name, "connection")) {
      for_each_list_item(h.value, [&](std::string_view item) {
        if (http_name_equals(item, "close")) f.close_after = true;
      });
    } else if (http_name_equals(h.name, "expect")) {
      if (head.minor_version == 1 && http_name_equals(trim_blanks(h.value), "100-continue"))
        f.expect_continue = true;
    }
  }
  if (transfer_encoding) {
    if (head.minor_version == 0) return std::unexpected(HttpFault::BadRequest);
    if (other_coding) return std::unexpected(HttpFault::NotImplemented);
    // Transfer-Encoding was present but its list held no item.
    if (!chunked) return std::unexpected(HttpFault::BadRequest);
    f.kind = BodyFraming::Kind::Chunked;
    // A length beside chunked framing is a sign of a confused or hostile sender.
    if (length) f.close_after = true;
    return f;
  }
  if (length) {
    f.kind = BodyFraming::Kind::Length;
    f.length = *length;
  }
  return f;
}

// Returns how many bytes of the input were used; the caller keeps the rest for later. The limit
// applies to the whole size of out, including what it held before this call. Input may be cut at
// any byte, because the state, the digit count, the bytes left in the chunk and the line length
// are members.
std::size_t ChunkedDecoder::feed(std::string_view in, SecretString& out, std::size_t limit) {
  std::size_t i = 0;
  auto malformed = [&]() {
    status_ = Status::Malformed;
    return i;
  };
  if (status_ == Status::Done || status_ == Status::Malformed) return 0;
  // A decoder that stopped at Full starts again here, and goes on if out now has room.
  status_ = Status::More;
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::Size: {
        int d = hex_digit(c);
        if (d >= 0) {
          // Fifteen hex digits make at most 60 bits, so the shift by 16 cannot overflow. Leading
          // zeros count too.
          if (++digits_ > 15) return malformed();
          // Starts from zero for each chunk, since the data before it was counted down to zero.
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(d);
          ++i;
          break;
        }
        if (digits_ == 0) return malformed();
        if (c == ';' || is_blank(c)) {
          state_ = State::Extension;
          line_ = 0;
          ++i;
        } else if (c == '\r') {
          state_ = State::SizeLf;
          ++i;
        } else if (c == '\n') {
          ++i;
          // A chunk of size 0 is the last and has no data, so what follows is the trailer.
          state_ = remaining_ == 0 ? State::Trailer : State::Data;
          line_ = 0;
        } else {
          return malformed();
        }
        break;
      }
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          state_ = remaining_ == 0 ? State::Trailer : State::Data;
          line_ = 0;
        } else {
          unsigned char u = static_cast<unsigned char>(c);
          if ((u < 0x20 && c != '\t') || u == 0x7F || ++line_ > kMaxChunkLine) return malformed();
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return malformed();
        ++i;
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        line_ = 0;
        break;
      case State::Data: {
        // Checked before a data byte is used, so the returned count stops at the first byte that
        // found no room.
        if (out.size() >= limit) {
          status_ = Status::Full;
          return i;
        }
        std::size_t room = limit - out.size();
        std::size_t n = in.size() - i;
        if (n > room) n = room;
        // The smallest of input, room and chunk decides. With a limit of 10, 7 bytes in out, 5
        // left in the chunk and 20 in the input, 3 are taken; the next round reports Full with 2
        // left.
        if (n > remaining_) n = static_cast<std::size_t>(remaining_);
        out.append(in.substr(i, n));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c == '\r') {
          state_ = State::DataLf;
        } else if (c == '\n') {
          state_ = State::Size;
          digits_ = 0;
        } else {
          // Any other byte here means the data did not match its announced size.
          return malformed();
        }
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return malformed();
        ++i;
        state_ = State::Size;
        digits_ = 0;
        break;
      case State::Trailer:
        // A line length of 0 marks the start of a line, where a line ending means the empty line
        // that closes the body. Trailer lines are read past and never stored.
        if (line_ == 0 && c == '\r') {
          state_ = State::LastLf;
        } else if (line_ == 0 && c == '\n') {
          ++i;
          status_ = Status::Done;
          return i;
        } else if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n') {
          line_ = 0;
        } else if (++line_ > kMaxChunkLine) {
          return malformed();
        }
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return malformed();
        ++i;
        state_ = State::Trailer;
        line_ = 0;
        break;
      case State::LastLf:
        if (c != '\n') return malformed();
        ++i;
        // Returns at once, so bytes of a following request stay unused in the input.
        status_ = Status::Done;
        return i;
    }
  }
  // Out is full and the next chunk's data is all that is left to read.
  if (state_ == State::Data && out.size() >= limit) status_ = Status::Full;
  return i;
}

}  // namespace klov
