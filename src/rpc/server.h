// The RPC server: JSON over HTTP/1.1 on 127.0.0.1, one request at a time on one thread,
// open only to a client that sends the cookie that the server wrote into the data folder.
//
// It is a small HTTP server of its own over the platform's sockets rather than a
// library's, because the library at hand cannot do what this one must: look at the
// headers before any byte of the body is read, read at most 10,000,000 bytes of a body and
// answer what was read, close the connection after a refusal or a cut body, keep trailing
// blanks of a header value, read a body sent with GET, and come back every 250 ms to look
// at the stop flag on the one thread that also runs the commands.
//
// What the server promises:
// - No client holds the others up: the heads, bodies and replies of all connections move
//   on together in one wait for readiness, each taking at most a bounded number of bytes
//   in one pass, while requests are handled strictly one at a time.
// - Every wait lasts at most kRpcWaitMs before the stop flag is looked at again; once it
//   is set, serve() returns within about kRpcWaitMs, after sending the answer of the
//   request in hand when there is one. Bodies still arriving are dropped unanswered.
// - Blank lines before a request line are dropped, but count as bytes of the head, under
//   kHttpMaxHeadBytes and kRpcHeadTimeout from the first of them.
// - A request is authorized only by a header named "authorization" in any letter case
//   whose value is exactly "Bearer " and the cookie; the check compares sha256d digests
//   of both sides in constant time, and the cookie text itself is not kept. A refused
//   request gets 401 with {"error":"unauthorized"} before any byte of its body is read,
//   and its connection is closed.
// - At most kRpcMaxBodyBytes of a body are read; a longer body is answered from what was
//   read (a JSON value cut short fails to parse) and the connection is closed.
// - Every answer after authorization has status 200 and the body {"error":...,
//   "result":...} with exactly one of them null.
// - Nothing is logged. Every buffer that held a head, a body, a parameter or a reply is
//   wiped when it is released, at the latest once the reply has been sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "platform/socket.h"
#include "rpc/request.h"
#include "ser/bytes.h"

namespace klov {

inline constexpr std::size_t kRpcMaxBodyBytes = 10'000'000;
inline constexpr int kRpcWaitMs = 250;
// Connections kept open at once; more wait in the listen queue. When the table is full
// and one waits, it is taken, and one of the table is closed to make room: one that has
// sent nothing, else one with an unfinished head (begun the longest ago), else one kept
// open after its reply (idle the longest). Never one accepted since the last wait, nor one
// with an authorized request in hand; when every connection is such, newcomers wait.
inline constexpr std::size_t kRpcMaxConnections = 32;
// A connection idle this long without starting a request is closed.
inline constexpr std::chrono::seconds kRpcIdleTimeout{60};
// A head must arrive whole within this time of its first byte.
inline constexpr std::chrono::seconds kRpcHeadTimeout{10};
// A body must arrive whole within this time, and never pause longer than the second.
inline constexpr std::chrono::seconds kRpcBodyTimeout{30};
inline constexpr std::chrono::seconds kRpcBodyIdleTimeout{10};
// A reply that the client does not take within this time is dropped.
inline constexpr std::chrono::seconds kRpcSendTimeout{10};

inline constexpr std::string_view kRpcUnauthorizedBody = R"({"error":"unauthorized"})";

// The body of a 200 answer: {"error":null,"result":<value>} or {"error":"<text>",
// "result":null}.
SecretString rpc_reply_body(const RpcOutcome& outcome);

// Writes 64 lower-case hex digits of 32 bytes from the system's random source to path,
// with no line end: the file is created or truncated, readable and writable by its owner
// only (also when it existed with wider rights), and written whole. A symbolic link at
// path is refused. Returns the digits, or the system's error text.
std::expected<SecretString, std::string> write_cookie_file(const std::filesystem::path& path);

class RpcServer {
 public:
  // Binds 127.0.0.1 at port (0: any free port, read back with port()), then writes a new
  // cookie to data_dir/.cookie. Fails with "Cannot open RPC port 127.0.0.1:<port>: " and
  // the system's text when binding fails (no cookie is written then), or with the system's
  // text alone when the cookie cannot be written (the port is released again).
  static std::expected<RpcServer, std::string> open(std::uint16_t port,
                                                    const std::filesystem::path& data_dir);

  RpcServer(RpcServer&&) noexcept = default;
  RpcServer& operator=(RpcServer&&) noexcept = default;

  std::uint16_t port() const { return port_; }

  // Serves requests one at a time until stop is set, calling handler on this thread for
  // each authorized request that was read; then closes every connection and the port.
  // An exception out of handler is answered as the error "internal error". Returns only
  // when stop is set.
  void serve(const std::atomic<bool>& stop, const RpcHandler& handler);

 private:
  RpcServer(Socket listener, std::uint16_t port, const Hash32& expected)
      : listener_(std::move(listener)), port_(port), expected_(expected) {}

  Socket listener_;
  std::uint16_t port_ = 0;
  Hash32 expected_;  // sha256d of "Bearer " + cookie
};

}  // namespace klov
