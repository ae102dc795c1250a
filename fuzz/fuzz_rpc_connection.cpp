// The RPC server's connection reader over any client: heads, bodies, chunked bodies and
// their time-outs, the bytes fed in pieces of any size while the clock moves. The input
// is a list of steps, each one byte (top two bits the kind, low six its size n):
//   0: send the next piece of the input (n + 1 bytes below 48, else 64 << (n - 48));
//   1: move the clock n x 250 ms;  2: move it (n + 1) x 4 s;  3: the client ends its stream.
// After every step the connection is moved on as the server's loop moves it, with a
// reply that names the body it got. Whatever comes, what is held stays within the head
// and body bounds, no deadline is overrun, and unless a deadline ended something the
// client gets byte for byte the replies it gets when the same bytes arrive in one piece.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/sha2.h"
#include "rpc/connection.h"
#include "rpc/server.h"
#include "ser/hex.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

namespace {

const Hash32& cookie_digest() {
  static const Hash32 digest = sha256d(as_bytes(std::string_view("Bearer fuzz")));
  return digest;
}

// The reply to a request read whole: what the handler would have been given.
std::string reply_body(const RpcConnection& c) {
  return "{\"end\":" + std::to_string(static_cast<int>(c.body_end)) +
         ",\"size\":" + std::to_string(c.body.size()) + ",\"body\":\"" +
         to_hex(sha256d(as_bytes(c.body.view())).view()) + "\",\"error\":\"" + c.body_error + "\"}";
}

class Client {
 public:
  explicit Client(RpcClock::time_point start) : now_(start) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    conn_.socket = Socket(fds[0]);
    far_ = Socket(fds[1]);
    conn_.idle_since = start;
  }

  // Sends what the socket takes, moving the server on between sends; false when the
  // server has stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (conn_.closing) return false;
      IoResult r = send_some(far_, std::span<const char>(bytes.data(), bytes.size()));
      if (r.status != IoStatus::Done) {
        if (r.status != IoStatus::WouldBlock || !serve()) return false;
        continue;
      }
      bytes.remove_prefix(r.bytes);
      sent_bytes_ += r.bytes;
      serve();
    }
    return true;
  }
  void end_stream() {
    shutdown_send(far_);
    serve();
  }
  void wait(RpcClock::duration d) {
    now_ += d;
    const RpcConnState before = conn_.state;
    const bool was_closing = conn_.closing;
    check_deadlines(conn_, now_);
    if (conn_.state != before || conn_.closing != was_closing) deadline_hit_ = true;
    check_deadlines_kept();
    serve();
  }

  // Moves the connection on as the server's loop does, until nothing more happens.
  // True when anything moved.
  bool serve() {
    bool moved = false;
    // Every pass that changes anything takes a byte or moves a request on.
    const std::size_t passes = 16 + 4 * sent_bytes_;
    for (std::size_t pass = 0; pass < passes && !conn_.closing; ++pass) {
      const auto before = progress();
      if (!conn_.out.empty()) write_connection(conn_, now_);
      // As the server's wait for readiness would: only when bytes or the end wait.
      if (!conn_.closing && wants_read(conn_) && readable())
        read_connection(conn_, cookie_digest(), scratch_, now_);
      check_bounds();
      if (!conn_.closing && conn_.state == RpcConnState::Ready) answer();
      take_replies();
      if (progress() == before) return moved;
      moved = true;
    }
    // A connection that is not closing settles within a few passes.
    check(conn_.closing);
    return moved;
  }

  // Everything that reached the client, once the server is done with what it has.
  const std::string& replies() {
    serve();
    take_replies();
    return received_;
  }
  bool closing() const { return conn_.closing; }
  bool deadline_hit() const { return deadline_hit_; }

 private:
  void answer() {
    // A whole body is exactly as long as its head said, a cut one as long as the bound.
    if (conn_.framing.kind == BodyFraming::Kind::Length && conn_.body_end == RpcBodyEnd::Complete)
      check(conn_.body.size() == conn_.framing.length);
    if (conn_.body_end == RpcBodyEnd::Cut) check(conn_.body.size() == kRpcMaxBodyBytes);
    const std::string body = reply_body(conn_);
    conn_.body = SecretString();
    const bool close = conn_.framing.close_after || conn_.body_end != RpcBodyEnd::Complete;
    queue_reply(conn_, "200 OK", body, close, conn_.framing.head_method, now_);
  }
  void take_replies() {
    char buf[4096];
    for (;;) {
      IoResult r = receive_some(far_, buf);
      if (r.status != IoStatus::Done) return;
      received_.append(buf, r.bytes);
    }
  }
  bool readable() const {
    char probe[1];
    return receive_some(conn_.socket, probe, true).status != IoStatus::WouldBlock;
  }
  // What a pass can change: the state, the bytes held and the bytes still to be read.
  std::tuple<RpcConnState, std::size_t, std::size_t, std::size_t, std::size_t, bool> progress()
      const {
    return {conn_.state,       conn_.head.size() + conn_.blank_bytes,
            conn_.body.size(), conn_.out.size() - conn_.out_sent,
            received_.size(),  readable()};
  }
  void check_bounds() const {
    check(conn_.head.size() + conn_.blank_bytes <= kHttpMaxHeadBytes);
    check(conn_.body.size() <= kRpcMaxBodyBytes);
    check(conn_.out_sent <= conn_.out.size());
  }
  void check_deadlines_kept() const {
    if (conn_.closing) return;
    check(conn_.out.empty() || now_ - conn_.send_started <= kRpcSendTimeout);
    switch (conn_.state) {
      case RpcConnState::Idle:
        check(now_ - conn_.idle_since <= kRpcIdleTimeout);
        break;
      case RpcConnState::Head:
        check(now_ - conn_.head_started <= kRpcHeadTimeout);
        break;
      case RpcConnState::Body:
        check(now_ - conn_.body_started < kRpcBodyTimeout);
        check(now_ - conn_.body_progress < kRpcBodyIdleTimeout);
        break;
      case RpcConnState::Ready:
        if (conn_.body_end == RpcBodyEnd::Failed) check(!conn_.body_error.empty());
        break;
      case RpcConnState::Sending:
        break;
    }
  }

  RpcClock::time_point now_;
  RpcConnection conn_;
  Socket far_;
  SecretString scratch_{64 * 1024};
  std::string received_;
  std::size_t sent_bytes_ = 0;
  bool deadline_hit_ = false;
};

std::size_t piece_size(std::uint8_t n) { return n < 48 ? n + 1u : std::size_t{64} << (n - 48); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const RpcClock::time_point start{std::chrono::hours(24)};
  Client pieces(start);
  std::string sent;
  bool ended = false;
  std::size_t at = 0;
  while (at < size && !pieces.closing()) {
    const std::uint8_t step = data[at++];
    const std::uint8_t n = step & 63;
    switch (step >> 6) {
      case 0: {
        const std::size_t len = std::min(piece_size(n), size - at);
        const std::string_view piece(reinterpret_cast<const char*>(data + at), len);
        at += len;
        if (ended) break;
        sent.append(piece);
        if (!pieces.send(piece)) at = size;
        break;
      }
      case 1:
        pieces.wait(n * 250ms);
        break;
      case 2:
        pieces.wait((n + 1) * 4s);
        break;
      case 3:
        if (!ended) pieces.end_stream();
        ended = true;
        break;
    }
  }
  const std::string& got = pieces.replies();
  check(got.empty() || got.starts_with("HTTP/1.1 "));
  if (pieces.deadline_hit()) return 0;

  // The same bytes in one piece, with no time passing.
  Client whole(start);
  whole.send(sent);
  if (ended) whole.end_stream();
  check(whole.replies() == got);
  check(whole.closing() == pieces.closing());
  return 0;
}
