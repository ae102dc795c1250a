// The parts of HTTP/1.1 (RFC 9112) that the RPC server needs, as pure functions over
// bytes: finding the end of a request head, reading the head, working out how its body
// is framed, and decoding a chunked body piece by piece. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace klov {

// The head (request line and header lines) may not be longer than this.
inline constexpr std::size_t kHttpMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kHttpMaxHeaders = 100;

// Where the head ends in text that was read so far: the length up to and including the
// empty line that closes it (CRLF CRLF, or bare LF LF), or 0 when it has not ended yet.
// `searched` is how much of text was already looked at; the search starts a few bytes
// before it so that a line end split across two reads is still found.
std::size_t find_head_end(std::string_view text, std::size_t searched);

struct HttpHeader {
  std::string_view name;
  // The bytes after the colon and the blanks that follow it, up to the line end. Blanks at
  // the end are kept: "Bearer x " is not "Bearer x".
  std::string_view value;
};

struct HttpHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<HttpHeader> headers;
};

enum class HttpFault : std::uint8_t {
  BadRequest,           // 400: a malformed head or framing
  HeadTooLarge,         // 431
  VersionNotSupported,  // 505: not HTTP/1.x
  NotImplemented,       // 501: a transfer coding other than chunked
};

// The status line's code and reason for a fault ("400 Bad Request").
std::string_view http_fault_status(HttpFault fault);

// Reads a head as find_head_end delimits it (its final empty line included). Any method
// token and any request target are taken. Header names must be tokens with no blank
// before the colon; folded lines, bare CR and control characters in values are refused.
// The views point into head.
std::expected<HttpHead, HttpFault> parse_http_head(std::string_view head);

// ASCII letters compared without regard to case.
bool http_name_equals(std::string_view a, std::string_view b);

struct BodyFraming {
  enum class Kind : std::uint8_t { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;        // for Length
  bool close_after = false;        // the connection ends after the reply
  bool expect_continue = false;    // the client waits for "100 Continue"
  bool head_method = false;        // HEAD: the reply carries no body
};

// How the body of a request is framed: Transfer-Encoding "chunked" (which wins over a
// Content-Length, and then the connection is closed after the reply), else one
// Content-Length (repeated only with the same value), else no body. HTTP/1.0 and
// "Connection: close" end the connection after the reply.
std::expected<BodyFraming, HttpFault> body_framing(const HttpHead& head);

// Decodes a chunked body as its bytes arrive. Chunk extensions and trailers are read
// and dropped.
class ChunkedDecoder {
 public:
  // More: give it more bytes. Full: body bytes are left but out holds limit bytes.
  enum class Status : std::uint8_t { More, Done, Malformed, Full };

  // Reads from `in` and appends decoded bytes to out, never beyond limit bytes in out.
  // Returns how many bytes of `in` it used: it stops at the end of the body (Done), at a
  // fault (Malformed) or when body bytes are left and out holds limit bytes (Full), so
  // the caller knows which bytes after the body belong to the next request.
  std::size_t feed(std::string_view in, SecretString& out, std::size_t limit);
  Status status() const { return status_; }

 private:
  enum class State : std::uint8_t { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, LastLf };
  State state_ = State::Size;
  Status status_ = Status::More;
  std::uint64_t remaining_ = 0;
  std::size_t digits_ = 0;
  std::size_t line_ = 0;  // bytes of the current trailer or extension line
};

}  // namespace klov
