// The RPC server over real loopback connections. The client here is written against the
// system's sockets directly, so it shares nothing with the server's own HTTP code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "e2e/free_port.h"
#include "rpc/http.h"
#include "rpc/lockout_attacks.h"
#include "rpc/server.h"
#include "test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;

// --- A small HTTP client of its own -----------------------------------------------------

class Client {
 public:
  // The connection is tried right here, and a failure shows up through connected() and not as an
  // exception. Requests go out as raw bytes, so a test can send malformed or half-finished ones.
  explicit Client(std::uint16_t port) : conn_(port) {}
  bool connected() const { return conn_.fd() >= 0; }

  bool send(std::string_view data) { return conn_.send(data); }
  // Half-closes the connection: the server sees the end of the stream, while its answer can still
  // be read on the same socket.
  void shutdown_write() { ::shutdown(conn_.fd(), SHUT_WR); }

  // Bytes until the peer closes or nothing arrives for `quiet`.
  std::string read_until_closed(std::chrono::milliseconds quiet = 3000ms) {
    std::string out;
    while (read_some(out, quiet) > 0) {
    }
    return out;
  }

  // Starts with status 0, which read_response() leaves in place when no complete response came. A
  // header name that repeats keeps its last value.
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // One response, framed by its Content-Length; status 0 when none came within `limit`.
  // A 10 MB echo took the loaded sanitizer build over 5 s; only a server that neither
  // answers nor closes the connection reaches the default.
  Response read_response(std::chrono::milliseconds limit = 120s) {
    // One deadline covers the head and the body together, so a server that trickles bytes cannot
    // stretch the wait by restarting it with each read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Never below 1 ms: poll() takes a negative timeout as "wait forever", which would happen if
      // the deadline passed between the caller's check and this call.
      return std::max(ms, 1ms);
    };
    Response r;
    std::size_t end;
    // The search starts in buffer_, not on the socket, because an earlier read may already have
    // brought in this response when two were sent back to back.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (std::chrono::steady_clock::now() >= deadline || read_some(buffer_, left()) <= 0) return r;
    // Keeps the line end of the last header but not the blank line, so each find("\r\n") below
    // succeeds. A head without headers leaves the loop nothing to do.
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The prefix "HTTP/1.1 " is nine characters long, so the three digits start at index 9. Any
    // other status line leaves the status at 0.
    if (status_line.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(status_line.substr(9, 3));
    for (std::size_t p = line_end + 2; p < head.size();) {
      std::size_t e = head.find("\r\n", p);
      std::string line = head.substr(p, e - p);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and the one space expected after it; a value written without that space
      // would lose its first character.
      r.headers[name] = line.substr(colon + 2);
      p = e + 2;
    }
    // Without a Content-Length the body counts as empty, and whatever follows the head stays in
    // buffer_ as the start of the next response. This suits an interim 100 reply, which has no
    // body.
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buffer_.size() < length)
      if (std::chrono::steady_clock::now() >= deadline || read_some(buffer_, left()) <= 0) {
        // A body cut short by the deadline or a closed connection counts as no response, though
        // r.body still receives the part that came.
        r.status = 0;
        break;
      }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
    return r;
  }

  // Whether the server closed the connection (end of stream or reset) with nothing more.
  bool closed_by_server() {
    std::string rest;
    pollfd p{conn_.fd(), POLLIN, 0};
    // poll() also reports a hang-up or an error, although POLLIN alone was asked for, so a reset
    // wakes it as well. Three seconds without any event means the connection is still open.
    if (::poll(&p, 1, 3000) <= 0) return false;
    char c;
    ssize_t n = ::recv(conn_.fd(), &c, 1, 0);
    // recv() gives 0 at the end of the stream and -1 after a reset. A byte that does arrive is
    // consumed here and makes the answer false, as do unread bytes left over from an earlier
    // response.
    return n <= 0 && buffer_.empty();
  }

 private:
  // Appends what one recv() delivers. A result of 0 means either a closed peer or nothing within
  // `quiet`, and -1 an error, so callers treat anything not above 0 as the end.
  ssize_t read_some(std::string& out, std::chrono::milliseconds quiet) {
    pollfd p{conn_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return 0;
    char buf[65536];
    ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  test::RawConnection conn_;
  // Received bytes that no response has claimed yet. They must outlive a call of read_response(),
  // since one read can hold the end of one response and the beginning of the next.
  std::string buffer_;
};

// `auth_header` is pasted in as it stands: it has to be empty or made of whole header lines, each
// with its own "\r\n". More than one line may be passed, which is how tests add "Connection:
// close".
std::string request(std::string_view auth_header, std::string_view body,
                    std::string_view start = "POST / HTTP/1.1") {
  std::string r(start);
  r += "\r\nHost: 127.0.0.1\r\n";
  r += auth_header;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// --- A server on a free port, with a handler that shows what reached it ------------------

// The servers' ports are drawn for this process below the system's range: a port the
// system picked, once closed, may be picked again for another test's socket before this
// test opens or dials it again.
class Served {
 public:
  // The port and the cookie are read before the server moves into its thread, so tests use plain
  // copies and never touch the server object while it runs. If opening fails, the constructor
  // throws before any thread exists.
  explicit Served(RpcHandler handler = echo) {
    auto s = RpcServer::open(test::free_port(), dir_.path());
    if (!s) throw std::runtime_error(s.error());
    port_ = s->port();
    cookie_ = test::read_text_file((dir_.path() / ".cookie").string());
    // The task owns the server but refers to stop_ through `this`, so a Served has to stay where
    // it was built until the task is done.
    done_ = std::async(std::launch::async, [this, server = std::move(*s), handler]() mutable {
      server.serve(stop_, handler);
    });
  }
  // Stop has to be set before the wait, or serve() would have no reason to return. Waiting here
  // keeps stop_ and the directory alive for as long as the thread may use them.
  ~Served() {
    stop_ = true;
    done_.wait();
  }

  // The handler of most tests: the method and the parameters it was given.
  static RpcOutcome echo(const RpcRequest& r) {
    // Covers the two ways a handler can fail: a returned error, whose text reaches the client, and
    // an exception, whose text does not.
    if (r.method() == "fail") return std::unexpected("it failed");
    if (r.method() == "throw") throw std::runtime_error("boom");
    // Begins as an array because a default json value is null, and a call without parameters has
    // to show "params":[].
    nlohmann::json params = nlohmann::json::array();
    for (auto p : r.params()) params.push_back(std::string(p));
    return nlohmann::json{{"method", std::string(r.method())}, {"params", params}};
  }

  std::uint16_t port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  std::string auth() const { return "Authorization: Bearer " + cookie_ + "\r\n"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::atomic<bool>& stop() { return stop_; }
  // Whether serve() has returned within `limit` (it must, once stop is set).
  bool ended_within(std::chrono::milliseconds limit) {
    // Only watches: it does not set stop itself, so a test has to do that first, directly or
    // through a command.
    return done_.wait_for(limit) == std::future_status::ready;
  }

  // One request on a new connection.
  Client::Response call(const std::string& raw) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.send(raw);
    return c.read_response();
  }
  Client::Response call_body(std::string_view body) { return call(request(auth(), body)); }

 private:
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string cookie_;
  std::atomic<bool> stop_{false};
  std::future<void> done_;
};

// Unlike the replies to authorized requests, this body has no "result" key.
constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";

// --- The cookie -------------------------------------------------------------------------

TEST(RpcServer, CookieIsSixtyFourHexDigitsPrivateToTheUser) {
  Served s;
  const std::string& cookie = s.cookie();
  ASSERT_EQ(cookie.size(), 64u);
  for (char c : cookie) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  struct stat st {};
  ASSERT_EQ(::stat((s.dir() / ".cookie").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RpcServer, CookieFileIsTruncatedAndMadePrivate) {
  test::TempDir dir;
  auto path = dir.path() / ".cookie";
  {
    std::ofstream old(path);
    // The old content is longer than the 64 characters of a cookie, so a write without truncation
    // would leave a tail of x behind and fail the comparison below.
    old << std::string(200, 'x');
  }
  ::chmod(path.c_str(), 0644);
  // The file already exists with mode 0644, and the mode given to open() applies only when a file
  // is created. Reaching 0600 therefore takes an explicit change of permissions.
  auto first = write_cookie_file(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::read_text_file(path.string()), first->view());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = write_cookie_file(path);
  ASSERT_TRUE(second);
  // Each write makes a new cookie, even over a file that already holds one.
  EXPECT_NE(first->view(), second->view());

  // A link planted where the cookie goes is not followed.
  auto target = dir.path() / "elsewhere";
  auto link = dir.path() / "linked";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(write_cookie_file(link));
  EXPECT_EQ(test::read_text_file(target.string()), "keep");

  // A pipe, with or without a reader, is refused at once instead of holding the start.
  auto pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // This is the system's text for ENXIO, which a non-blocking open for writing gives on a pipe
  // that nobody reads. A blocking open would wait here for a reader.
  EXPECT_EQ(write_cookie_file(pipe).error(), "No such device or address");
  // With a reader present the open for writing can succeed, so the refusal has to come from a
  // check of the file's type. O_NONBLOCK lets this reader open without waiting for a writer.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_cookie_file(pipe).error(), pipe.string() + " is not a regular file");
  ::close(reader);
}

TEST(RpcServer, OpeningFailsWithTheTextsUsersSee) {
  test::TempDir dir;
  auto first = RpcServer::open(test::free_port(), dir.path());
  ASSERT_TRUE(first);
  std::uint16_t port = first->port();
  // Removed so that a cookie found after the failed attempt could only have been written by that
  // attempt.
  std::filesystem::remove(dir.path() / ".cookie");

  // The port is taken: nothing is written.
  auto taken = RpcServer::open(port, dir.path());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Cannot open RPC port 127.0.0.1:" + std::to_string(port) +
                               ": Address already in use");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie"));

  // The cookie cannot be written: the system's text alone, and the port is free again.
  first = std::unexpected(std::string());
  auto no_dir = RpcServer::open(port, dir.path() / "missing");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No such file or directory");
  // Succeeds only if the failed attempt before it let go of the port it had already taken.
  EXPECT_TRUE(RpcServer::open(port, dir.path()));
}

TEST(RpcServer, ARestartRefusesTheOldCookie) {
  std::string old_auth;
  std::filesystem::path dir_path;
  test::TempDir dir;
  std::uint16_t port;
  {
    auto s = RpcServer::open(test::free_port(), dir.path());
    ASSERT_TRUE(s);
    port = s->port();
    old_auth = "Authorization: Bearer " + test::read_text_file((dir.path() / ".cookie").string()) + "\r\n";
  }
  // The first server is gone at the end of its block, so the same port and directory can be opened
  // again, and this replaces the cookie that old_auth was built from.
  auto again = RpcServer::open(port, dir.path());
  ASSERT_TRUE(again);
  std::atomic<bool> stop{false};
  // The task refers to `again` and `stop` on this stack, and the future's destructor waits for it.
  // An early return before stop is set would hang, so the check below is an EXPECT and not an
  // ASSERT.
  auto done = std::async(std::launch::async, [&] { again->serve(stop, Served::echo); });
  Client c(port);
  c.send(request(old_auth, R"({"method":"getinfo"})"));
  EXPECT_EQ(c.read_response().status, 401);
  stop = true;
  done.wait();
}

// --- Authorization ------------------------------------------------------------------------

TEST(RpcServer, RefusedRequestsGet401AndTheConnectionCloses) {
  Served s;
  const std::string& k = s.cookie();
  // The comparison is case-sensitive. This copy differs from the cookie as soon as the cookie has
  // a letter from a to f.
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses, each wrong in one respect: a token of the right length but shifted by a digit,
  // another case or scheme, a doubled space, trailing blanks, a missing part, or a similar header
  // name.
  const std::string refused[] = {
      "",
      "Authorization: Bearer " + k.substr(1) + "0\r\n",
      "Authorization: bearer " + k + "\r\n",
      "Authorization: Basic " + k + "\r\n",
      "Authorization: Bearer  " + k + "\r\n",
      "Authorization: Bearer " + upper + "\r\n",
      "Authorization: Bearer " + k + " \r\n",
      "Authorization: Bearer " + k + "\t\r\n",
      "Authorization: " + k + "\r\n",
      "Authorization: Bearer\r\n",
      "Authorisation: Bearer " + k + "\r\n",
      "X-Authorization: Bearer " + k + "\r\n",
  };
  for (const auto& header : refused) {
    Client c(s.port());
    // An unusual method and path show that the refusal does not depend on either.
    ASSERT_TRUE(c.send(request(header, R"({"method":"getinfo"})", "DELETE /some/path HTTP/1.1")));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, kUnauthorized) << header;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_TRUE(c.closed_by_server()) << header;
  }
}

TEST(RpcServer, HeaderNamesInAnyCaseAndASecondHeaderAreAccepted) {
  Served s;
  const std::string& k = s.cookie();
  // The name's case and the space after the colon do not matter, and one matching line is enough:
  // a wrong second header does no harm whether it comes before or after the right one.
  const std::string accepted[] = {
      "Authorization: Bearer " + k + "\r\n",
      "AUTHORIZATION: Bearer " + k + "\r\n",
      "authorization: Bearer " + k + "\r\n",
      "aUtHoRiZaTiOn:Bearer " + k + "\r\n",
      "Authorization: wrong\r\nAuthorization: Bearer " + k + "\r\n",
      "Authorization: Bearer " + k + "\r\nAuthorization: wrong\r\n",
  };
  for (const auto& header : accepted) {
    auto r = s.call(request(header, R"({"method":"getinfo"})"));
    EXPECT_EQ(r.status, 200) << header;
    EXPECT_EQ(r.body, R"({"error":null,"result":{"method":"getinfo","params":[]}})") << header;
  }
}

TEST(RpcServer, TheBodyOfARefusedRequestIsNotRead) {
  Served s;
  // The head announces a body that never comes: the answer does not wait for it.
  Client c(s.port());
  c.send("POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(c.closed_by_server());
  // A client that waits for "100 Continue" before sending is answered at once instead.
  Client d(s.port());
  // The client would send its body only after a 100, so answering 401 straight away spares it a
  // body that would be thrown away.
  d.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(d.read_response().status, 401);
}

// --- Requests and replies -------------------------------------------------------------------

TEST(RpcServer, MethodAndPathAreIgnored) {
  Served s;
  // The HTTP/1.0 request also has to be answered with an HTTP/1.1 status line, since
  // read_response() reports status 0 for any other.
  const char* starts[] = {"GET / HTTP/1.1", "GET /wallet/x?y=1 HTTP/1.1", "PUT * HTTP/1.1",
                          "POST / HTTP/1.0"};
  for (const char* start : starts) {
    auto r = s.call(request(s.auth(), R"({"method":"getblockcount"})", start));
    EXPECT_EQ(r.status, 200) << start;
    EXPECT_EQ(r.body, R"({"error":null,"result":{"method":"getblockcount","params":[]}})") << start;
  }
}

TEST(RpcServer, BodiesThatAreNotRequestsGetTheReadersText) {
  Served s;
  struct Case {
    std::string body;
    std::string reply;
  };
  // Problems with the body or the command still come with status 200 and are told in "error".
  // Bytes that are not UTF-8 are reported as such and not as a JSON error. A body that is not an
  // object gives an empty method, scalar parameters arrive as text (10.0 stays "10.0"), and an
  // object in place of the list gives none.
  const Case cases[] = {
      {"hello", R"({"error":"expected value at line 1 column 1","result":null})"},
      {"", R"({"error":"EOF while parsing a value at line 1 column 0","result":null})"},
      {"{\"method\":\"get\xff\"}", R"({"error":"stream did not contain valid UTF-8","result":null})"},
      {"[\"getinfo\"]", R"({"error":null,"result":{"method":"","params":[]}})"},
      {R"({"params":[5,"5",true,10.0]})", R"({"error":null,"result":{"method":"","params":["5","5","true","10.0"]}})"},
      {R"({"method":"m","params":{"a":1}})", R"({"error":null,"result":{"method":"m","params":[]}})"},
      {R"({"method":"fail"})", R"({"error":"it failed","result":null})"},
      {R"({"method":"throw"})", R"({"error":"internal error","result":null})"},
  };
  for (const auto& c : cases) {
    auto r = s.call_body(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

TEST(RpcServer, ReplyKeysComeOutInByteOrder) {
  Served s([](const RpcRequest&) -> RpcOutcome {
    nlohmann::json j = nlohmann::json::object();
    // The keys are added out of order on purpose. Byte order puts "Blocks" before "balance",
    // because B is 0x42 and b is 0x62.
    j["version"] = "0.5.9";
    j["balance"] = "0.00";
    j["upgrade_needed"] = false;
    j["Blocks"] = 0;
    // JSON has no infinity, so the reply carries null in its place.
    j["difficulty"] = std::numeric_limits<double>::infinity();
    return j;
  });
  auto r = s.call_body(R"({"method":"getinfo"})");
  EXPECT_EQ(r.body,
            R"({"error":null,"result":{"Blocks":0,"balance":"0.00","difficulty":null,)"
            R"("upgrade_needed":false,"version":"0.5.9"}})");
}

TEST(RpcServer, ConnectionsStayOpenForMoreRequests) {
  Served s;
  Client c(s.port());
  // Two requests written at once, and a third after the replies.
  c.send(request(s.auth(), R"({"method":"a"})") + request(s.auth(), R"({"method":"b"})"));
  EXPECT_EQ(c.read_response().body, R"({"error":null,"result":{"method":"a","params":[]}})");
  EXPECT_EQ(c.read_response().body, R"({"error":null,"result":{"method":"b","params":[]}})");
  // The empty line ahead of the request has to be skipped, not taken for a malformed head.
  c.send("\r\n" + request(s.auth(), R"({"method":"c"})"));
  EXPECT_EQ(c.read_response().body, R"({"error":null,"result":{"method":"c","params":[]}})");
  // "Connection: close" is honoured.
  c.send(request(s.auth() + "Connection: close\r\n", R"({"method":"d"})"));
  auto last = c.read_response();
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(RpcServer, ChunkedBodiesAndExpectContinue) {
  Served s;
  Client c(s.port());
  // The chunk sizes count the data alone: {"method" and :"chunky" are 9 bytes each and the brace
  // is 1, together a body of 19 bytes. The extension ";x=y" after the second size has to be
  // ignored.
  c.send("POST / HTTP/1.1\r\n" + s.auth() +
         "Transfer-Encoding: chunked\r\n\r\n"
         "9\r\n{\"method\"\r\n9;x=y\r\n:\"chunky\"\r\n1\r\n}\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response().body, R"({"error":null,"result":{"method":"chunky","params":[]}})");

  Client d(s.port());
  std::string body = R"({"method":"patient"})";
  // Only the head goes out. The body follows once the interim 100 has arrived, as a client that
  // sends this header would do.
  d.send("POST / HTTP/1.1\r\n" + s.auth() + "Expect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(d.read_response().status, 100);
  d.send(body);
  EXPECT_EQ(d.read_response().body, R"({"error":null,"result":{"method":"patient","params":[]}})");
}

TEST(RpcServer, MalformedHeadsGet400) {
  Served s;
  // The first two carry no authorization and still get 400, so the form of the head is judged
  // before the cookie. The last two are authorized, which rules out a 401; in the final one the
  // fault is the chunk size, after a valid head.
  const std::string malformed[] = {
      "NOT HTTP\r\n\r\n",
      "GET / HTTP/1.1\r\nbad header\r\n\r\n",
      "POST / HTTP/1.1\r\n" + s.auth() + "Content-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\n" + s.auth() + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& raw : malformed) {
    Client c(s.port());
    c.send(raw);
    EXPECT_EQ(c.read_response().status, 400) << raw;
    EXPECT_TRUE(c.closed_by_server()) << raw;
  }
  // A head that never ends within its bound.
  Client big(s.port());
  // The filler alone is as long as the bound, so with the 19 bytes in front of it the head is too
  // long before any blank line has come.
  big.send("GET / HTTP/1.1\r\nA: " + std::string(kHttpMaxHeadBytes, 'x'));
  EXPECT_EQ(big.read_response().status, 431);
}

// --- The body limit ---------------------------------------------------------------------------

TEST(RpcServer, ABodyIsReadUpToTheLimitAndNoFurther) {
  Served s;
  // Exactly the limit: read whole, answered, and the connection stays usable.
  std::string prefix = R"({"method":"big","params":[")";
  // The 3 stands for the closing quote, bracket and brace, which bring the body to the limit
  // exactly.
  std::string exact = prefix + std::string(kRpcMaxBodyBytes - prefix.size() - 3, 'a') + "\"]}";
  ASSERT_EQ(exact.size(), kRpcMaxBodyBytes);
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request(s.auth(), exact)));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 53), R"({"error":null,"result":{"method":"big","params":["aaa)");
    // The echoed result has the same text as the request body. The wrapper adds 24 bytes: 23 for
    // {"error":null,"result": and 1 for the closing brace.
    EXPECT_EQ(r.body.size(), exact.size() + 24);
    c.send(request(s.auth(), R"({"method":"again"})"));
    EXPECT_EQ(c.read_response().body, R"({"error":null,"result":{"method":"again","params":[]}})");
  }
  // One byte more: the value is cut short, and the connection closes after the answer.
  std::string over = prefix + std::string(kRpcMaxBodyBytes - prefix.size() + 5, 'a') + "\"]}";
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request(s.auth(), over)));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"error":"EOF while parsing a string at line 1 column 10000000","result":null})");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closed_by_server());
  }
  // A length far past the limit is not waited for beyond it.
  {
    Client c(s.port());
    // Only as many bytes as the limit are ever sent, so an answer proves that the server stopped
    // waiting there. They are all spaces, hence "a value" and not "a string" in the error.
    c.send("POST / HTTP/1.1\r\n" + s.auth() + "Content-Length: 999999999999\r\n\r\n" +
           std::string(kRpcMaxBodyBytes, ' '));
    auto r = c.read_response();
    EXPECT_EQ(r.body, R"({"error":"EOF while parsing a value at line 1 column 10000000","result":null})");
  }
}

TEST(RpcServer, ABodyCutShortIsAReadFailure) {
  Served s;
  Client c(s.port());
  c.send("POST / HTTP/1.1\r\n" + s.auth() + "Content-Length: 100\r\n\r\n{\"method\"");
  // Ends the stream after 9 of the 100 announced bytes while leaving the reading side open for the
  // reply. The error is about the transfer, not about the broken JSON.
  c.shutdown_write();
  auto r = c.read_response();
  EXPECT_EQ(r.body, R"({"error":"unexpected end of the request body","result":null})");
}

// --- Stop ---------------------------------------------------------------------------------

TEST(RpcServer, StopFromACommandIsAnsweredFirst) {
  // The handler has to exist before the Served whose flag it sets, so it captures this pointer by
  // reference. The pointer is filled in below, before the first request can make the handler use
  // it.
  std::atomic<bool>* stop = nullptr;
  Served s([&](const RpcRequest& r) -> RpcOutcome {
    if (r.method() == "stop") {
      *stop = true;
      return "Klov is stopping";
    }
    return nullptr;
  });
  stop = &s.stop();
  auto r = s.call_body(R"({"method":"stop"})");
  // The flag is already set when the handler returns, yet the reply still has to be delivered
  // before serve() ends.
  EXPECT_EQ(r.body, R"({"error":null,"result":"Klov is stopping"})");
  EXPECT_TRUE(s.ended_within(5s));
}

TEST(RpcServer, SlowClientsDoNotHoldTheServer) {
  Served s;
  // One says nothing, one sends half a head, one sends a head and part of its body.
  Client silent(s.port());
  Client half_head(s.port());
  half_head.send("POST / HTTP/1.1\r\nContent-Le");
  Client half_body(s.port());
  ASSERT_TRUE(silent.connected() && half_head.connected() && half_body.connected());
  std::this_thread::sleep_for(100ms);

  // Others are served meanwhile.
  auto r = s.call_body(R"({"method":"meanwhile"})");
  EXPECT_EQ(r.body, R"({"error":null,"result":{"method":"meanwhile","params":[]}})");

  // A body that does not come keeps nothing from stopping.
  half_body.send("POST / HTTP/1.1\r\n" + s.auth() + "Content-Length: 50\r\n\r\n{\"met");
  std::this_thread::sleep_for(100ms);
  s.stop() = true;
  EXPECT_TRUE(s.ended_within(5s));
  EXPECT_TRUE(silent.closed_by_server());
}

TEST(RpcServer, StopIsSeenWhileIdle) {
  Served s;
  Client idle(s.port());
  std::this_thread::sleep_for(50ms);
  s.stop() = true;
  EXPECT_TRUE(s.ended_within(5s));
  EXPECT_TRUE(idle.closed_by_server());
  // The port is released.
  Client after(s.port());
  EXPECT_FALSE(after.connected());
}

TEST(RpcServer, ManyConnectionsAtOnceAreAllServed) {
  Served s;
  std::vector<std::unique_ptr<Client>> idle;
  // More connections than the table holds, all silent, so each call below can be served only if
  // the server makes room or finishes with earlier ones.
  for (std::size_t i = 0; i < kRpcMaxConnections + 8; ++i)
    idle.push_back(std::make_unique<Client>(s.port()));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) {
    auto r = s.call_body(R"({"method":"crowded"})");
    EXPECT_EQ(r.status, 200);
  }
}

// --- Clients that would lock the others out --------------------------------------------------

TEST(RpcServer, AFullTableMakesRoomWithConnectionsThatSentNothing) {
  Served s;
  std::vector<std::unique_ptr<Client>> silent, half;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Client>(s.port()));
  // Lets the server take in all the silent connections before the others arrive, so that they are
  // the oldest and their order is settled.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 16; ++i) {
    half.push_back(std::make_unique<Client>(s.port()));
    // Sixteen of these and the sixteen silent ones fill the table. Having sent something, they
    // must not be the ones to give way.
    half.back()->send("POST / HTTP/1.1\r\nContent-Le");
  }
  std::this_thread::sleep_for(100ms);

  // Four newcomers, kept open: each takes the place of the oldest silent connection.
  std::vector<std::unique_ptr<Client>> newcomers;
  // If a newcomer closed after its reply, its place would be free for the next one and no further
  // silent connection would have to go.
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(std::make_unique<Client>(s.port()));
    newcomers.back()->send(request(s.auth(), R"({"method":"new"})"));
    EXPECT_EQ(newcomers.back()->read_response().status, 200) << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(silent[i]->closed_by_server()) << i;
  // The rest were kept: they are answered.
  for (int i = 4; i < 16; ++i) {
    silent[i]->send(request(s.auth(), R"({"method":"kept"})"));
    EXPECT_EQ(silent[i]->read_response().status, 200) << i;
  }
  for (auto& h : half) {
    // Completes "Content-Le" from before, so the server must have kept the first part. A 401, and
    // not a closed connection, shows that the head was read to its end without authorization.
    h->send("ngth: 0\r\n\r\n");
    EXPECT_EQ(h->read_response().status, 401);
  }
}

TEST(RpcServer, BlankLinesBeforeARequestCountAsItsHead) {
  Served s;
  const std::string raw = request(s.auth(), R"({"method":"after blanks"})");
  // The length of the head with its closing blank line; the body does not count toward the bound.
  const std::size_t head = raw.find("\r\n\r\n") + 4;
  {
    // The blank lines and the head fill the bound exactly.
    Client c(s.port());
    // Each bare newline is one byte, so the blanks and the head add up to kHttpMaxHeadBytes. The
    // second case has one newline more and gets 431.
    c.send(std::string(kHttpMaxHeadBytes - head, '\n') + raw);
    EXPECT_EQ(c.read_response().body,
              R"({"error":null,"result":{"method":"after blanks","params":[]}})");
  }
  {
    Client c(s.port());
    c.send(std::string(kHttpMaxHeadBytes - head + 1, '\n') + raw);
    EXPECT_EQ(c.read_response().status, 431);
  }
}

TEST(RpcServer, BodiesArriveSideBySide) {
  Served s;
  Client slow(s.port());
  // Sends 9 of the 17 bytes; the last 8, :"slow"}, follow after the other call has been answered
  // in full.
  slow.send("POST / HTTP/1.1\r\n" + s.auth() + "Content-Length: 17\r\n\r\n{\"method\"");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.call_body(R"({"method":"quick"})").body,
            R"({"error":null,"result":{"method":"quick","params":[]}})");
  slow.send(":\"slow\"}");
  EXPECT_EQ(slow.read_response().body, R"({"error":null,"result":{"method":"slow","params":[]}})");
}

// What the attacks are kept from locking out: a real client, one call a connection.
RpcOutcome node_like(std::atomic<bool>& stop, const RpcRequest& r) {
  if (r.method() == "stop") {
    stop = true;
    return "Klov is stopping";
  }
  // A million characters for each call, the long reply that the UnreadReply attack asks for and
  // leaves unread.
  if (r.method() == "long") return std::string(1'000'000, 'x');
  return 7;
}

TEST(RpcServer, NoClientLocksTheOthersOut) {
  using test::LockoutAttack;
  for (LockoutAttack attack :
       {LockoutAttack::OneByteEach, LockoutAttack::HalfAHeadEach, LockoutAttack::EndlessBlankLines,
        LockoutAttack::CrawlingBody, LockoutAttack::UnreadReply}) {
    const char* name = test::lockout_attack_name(attack);
    std::atomic<bool>* stop = nullptr;
    Served s([&](const RpcRequest& r) { return node_like(*stop, r); });
    stop = &s.stop();
    // Declared after `s`, so it is destroyed first: the attack's threads are joined before the
    // server's owner goes away, also when an ASSERT leaves the test early.
    test::Lockout running(attack, s.port(), s.auth(), R"({"method":"long"})");
    std::this_thread::sleep_for(200ms);

    // Each call is answered within a second: a bound far above a call's time.
    for (int i = 0; i < 3; ++i) {
      // Closes at the end of each round, which gives back the one place that the table attacks
      // leave for the next call.
      Client c(s.port());
      ASSERT_TRUE(c.connected()) << name;
      c.send(request(s.auth(), R"({"method":"getblockcount"})"));
      // When the second runs out, the body is empty or incomplete and the comparison fails.
      EXPECT_EQ(c.read_response(1000ms).body, R"({"error":null,"result":7})") << name;
    }
    Client c(s.port());
    c.send(request(s.auth(), R"({"method":"stop"})"));
    EXPECT_EQ(c.read_response(1000ms).body, R"({"error":null,"result":"Klov is stopping"})")
        << name;
    // The attack is still running here, so stopping must not depend on its connections ending
    // first.
    EXPECT_TRUE(s.ended_within(2s)) << name;
  }
}

}  // namespace
}  // namespace klov
