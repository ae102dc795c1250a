// The HTTP pieces without sockets: where a head ends, reading it, body framing, and the
// chunked decoder fed in every split.
#include <gtest/gtest.h>

#include <string>

#include "rpc/http.h"

namespace klov {
namespace {

TEST(RpcHttp, HeadEndIsFoundAcrossReads) {
  // The result is the offset just past the blank line, here 14 characters plus two CRLF pairs, or
  // 18. Bare line feeds count as well, giving 14 + 2 = 16, and the body after them is not
  // included.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\n", 0), 18u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\n\nbody", 0), 16u);
  // One CRLF only ends the header line. 0 stands for "not yet found", which no real head end can
  // be.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n", 0), 0u);
  // Every split of the closing line end, searched only from where the last read ended.
  std::string head = "POST / HTTP/1.1\r\nA: b\r\n\r\n";
  // The head is 25 bytes. At a cut of 24 only the last line feed is still to come, so a search
  // starting at 24 must look back at the bytes before it to recognise the blank line.
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    ASSERT_EQ(find_head_end(std::string_view(head).substr(0, cut), 0), 0u) << cut;
    EXPECT_EQ(find_head_end(head + "{}", cut), head.size()) << cut;
  }
}

TEST(RpcHttp, HeadsAreReadStrictly) {
  // The target is kept whole with its query, and header names keep the case they were sent in, so
  // whoever looks one up has to ignore case.
  auto head = parse_http_head(
      "POST /any/path?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAUTHORIZATION:   Bearer abc \r\n"
      "X-Empty:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/any/path?x=1");
  EXPECT_EQ(head->minor_version, 1);
  ASSERT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->headers[1].name, "AUTHORIZATION");
  EXPECT_EQ(head->headers[1].value, "Bearer abc ");  // blanks after the colon go, the rest stays
  EXPECT_EQ(head->headers[2].value, "");

  // Bare line feeds and a target of * are accepted too.
  auto old = parse_http_head("GET * HTTP/1.0\n\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->minor_version, 0);

  struct Case {
    std::string head;
    HttpFault fault;
  };
  // Each head breaks one rule. A well-formed but different version gets its own fault, while
  // lower-case http is simply malformed. A blank before the colon, a folded line and a lone CR are
  // refused rather than repaired.
  const Case refused[] = {
      {"GET /\r\n\r\n", HttpFault::BadRequest},
      {"GET  / HTTP/1.1\r\n\r\n", HttpFault::BadRequest},
      {"G(T / HTTP/1.1\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/2.0\r\n\r\n", HttpFault::VersionNotSupported},
      {"GET / http/1.1\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", HttpFault::BadRequest},
      {"GET / HTTP/1.1\r\nA: " + std::string(kHttpMaxHeadBytes, 'x') + "\r\n\r\n",
       HttpFault::HeadTooLarge},
  };
  for (const auto& c : refused) {
    auto r = parse_http_head(c.head);
    // Only the first 40 characters are printed, which keeps the oversized head out of a failure
    // message.
    ASSERT_FALSE(r) << c.head.substr(0, 40);
    EXPECT_EQ(r.error(), c.fault) << c.head.substr(0, 40);
  }
  std::string many = "GET / HTTP/1.1\r\n";
  // The <= adds one header more than the limit allows.
  for (std::size_t i = 0; i <= kHttpMaxHeaders; ++i) many += "A: b\r\n";
  EXPECT_EQ(parse_http_head(many + "\r\n").error(), HttpFault::HeadTooLarge);
}

// For heads that must be accepted. It uses EXPECT because the ASSERT macros cannot be used in a
// function that returns a value.
BodyFraming framing_of(const std::string& head) {
  auto h = parse_http_head(head);
  EXPECT_TRUE(h) << head;
  auto f = body_framing(*h);
  EXPECT_TRUE(f) << head;
  return f ? *f : BodyFraming{};
}

TEST(RpcHttp, BodyFraming) {
  using K = BodyFraming::Kind;
  auto none = framing_of("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(none.kind, K::None);
  EXPECT_FALSE(none.close_after);

  // Two lengths are accepted when they agree. The first value still has its trailing blank,
  // because parse_http_head leaves it there, so body_framing has to ignore it.
  auto length = framing_of("POST / HTTP/1.1\r\ncontent-length: 12 \r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(length.kind, K::Length);
  EXPECT_EQ(length.length, 12u);

  // The largest 64-bit length is still valid framing; one more is refused in the table below.
  auto huge = framing_of("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n");
  EXPECT_EQ(huge.length, UINT64_MAX);

  // Chunked wins over a length sent with it, but the connection closes afterwards: with two
  // framings the ends could disagree on where the next request starts.
  auto chunked = framing_of(
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(chunked.kind, K::Chunked);
  EXPECT_TRUE(chunked.close_after);

  // HTTP/1.0 closes after the reply here even without a Connection header. In 1.1 it takes the
  // close token, found in any case and even beside keep-alive.
  EXPECT_TRUE(framing_of("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n").close_after);
  EXPECT_TRUE(framing_of("POST / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n").close_after);
  EXPECT_TRUE(framing_of("POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n").expect_continue);
  // An HTTP/1.0 client does not get the interim reply, so its Expect header is ignored.
  EXPECT_FALSE(framing_of("POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n").expect_continue);
  EXPECT_TRUE(framing_of("HEAD / HTTP/1.1\r\n\r\n").head_method);

  struct Case {
    std::string head;
    HttpFault fault;
  };
  // Lengths of 1,1 in one header are refused although two equal headers pass. A coding other than
  // a single chunked is NotImplemented, while an empty one, or chunked on HTTP/1.0, is a
  // BadRequest.
  const Case refused[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HttpFault::NotImplemented},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", HttpFault::NotImplemented},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", HttpFault::BadRequest},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HttpFault::BadRequest},
  };
  for (const auto& c : refused) {
    auto h = parse_http_head(c.head);
    // The head itself must parse, so that the refusal is known to come from body_framing.
    ASSERT_TRUE(h) << c.head;
    auto f = body_framing(*h);
    ASSERT_FALSE(f) << c.head;
    EXPECT_EQ(f.error(), c.fault) << c.head;
  }
}

// Feeds the input in pieces of the given size, as reads would deliver it.
struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  // Bytes taken from the input over all feeds, which shows where the body ended.
  std::size_t used;
};

Decoded decode(std::string_view in, std::size_t piece, std::size_t limit = 1 << 20) {
  ChunkedDecoder d;
  SecretString out;
  std::size_t used = 0;
  while (used < in.size()) {
    std::string_view part = in.substr(used, piece);
    std::size_t n = d.feed(part, out, limit);
    used += n;
    if (d.status() != ChunkedDecoder::Status::More) break;
    // A short take while more is wanted ends the loop; a feed that took nothing would otherwise
    // repeat forever.
    if (n != part.size()) break;
  }
  return {d.status(), std::string(out.view()), used};
}

TEST(RpcHttp, ChunkedBodiesInEverySplit) {
  using S = ChunkedDecoder::Status;
  // Three chunks of 5, 1 and hexadecimal A = 10 bytes make the 16 bytes of text; the extension and
  // the trailer are read but left out.
  const std::string body = "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  for (std::size_t piece = 1; piece <= body.size() + next.size(); ++piece) {
    Decoded d = decode(body + next, piece);
    ASSERT_EQ(d.status, S::Done) << piece;
    EXPECT_EQ(d.body, "hello 0123456789") << piece;
    EXPECT_EQ(d.used, body.size()) << piece;  // the next request is left alone
  }
  EXPECT_EQ(decode("0\n\n", 1).status, S::Done);           // bare line ends
  EXPECT_EQ(decode("3\nabc\n0\n\n", 100).body, "abc");

  // In order: no hex digit, an empty size, no line end after the data, a CR without its LF, a size
  // of 17 hex digits (68 bits, too many for 64), and a lone CR in a trailer.
  const char* malformed[] = {"x\r\n", "\r\n", "5\r\nhelloX", "5\r\nhello\rX",
                             "1234567890abcdef0\r\n", "0\r\nA: b\rX"};
  for (const char* m : malformed) EXPECT_EQ(decode(m, 100).status, S::Malformed) << m;
  // Input that merely stops early, 3 bytes into a chunk of 5, is unfinished and not malformed.
  EXPECT_EQ(decode("5\r\nhel", 100).status, S::More);
}

TEST(RpcHttp, ChunkedBodiesStopAtTheLimit) {
  using S = ChunkedDecoder::Status;
  // The part that fits is still delivered: 5 of the 8 bytes.
  Decoded cut = decode("8\r\n12345678\r\n0\r\n\r\n", 100, 5);
  EXPECT_EQ(cut.status, S::Full);
  EXPECT_EQ(cut.body, "12345");
  // A body of exactly the limit still ends normally.
  Decoded exact = decode("5\r\n12345\r\n0\r\n\r\n", 100, 5);
  EXPECT_EQ(exact.status, S::Done);
  EXPECT_EQ(exact.body, "12345");
  // Reaching the limit is not yet Full; the further chunk after it is. Pieces of 3 bytes show that
  // the limit holds over all feeds together and not for each one.
  Decoded more = decode("5\r\n12345\r\n1\r\n6\r\n0\r\n\r\n", 3, 5);
  EXPECT_EQ(more.status, S::Full);
  EXPECT_EQ(more.body, "12345");
}

}  // namespace
}  // namespace klov
