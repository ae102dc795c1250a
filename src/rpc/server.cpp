#include "rpc/server.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/sha2.h"
#include "rpc/http.h"
#include "rpc/json_write.h"

namespace klov {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndOfBodyText = "unexpected end of the request body";
constexpr std::string_view kBodyTimeoutText = "timed out reading the request body";
constexpr std::string_view kInternalErrorText = "internal error";
constexpr std::size_t kReadPiece = 64 * 1024;

std::string system_text(int error) { return std::system_category().message(error); }

// A hex digit without a table lookup or a branch on the (secret) nibble.
char hex_digit(unsigned nibble) {
  int x = static_cast<int>(nibble);
  return static_cast<char>('0' + x + (((9 - x) >> 8) & ('a' - '0' - 10)));
}

int wait_slice(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  if (left < 1) left = 1;
  return static_cast<int>(std::min<long long>(left, kRpcWaitMs));
}

struct Connection {
  Socket socket;
  SecretString head;  // what was read of the next request's head
  std::size_t searched = 0;
  Clock::time_point idle_since;    // accepted, or the last reply sent
  Clock::time_point head_started;  // first byte of the head
  bool closing = false;
};

enum class HeadPull : std::uint8_t { More, Complete, Closed, TooLarge };

// Reads what has arrived of a head, and no byte past its end: the queued bytes are
// looked at first and only the head's own are taken, so the body stays unread until the
// request is authorized.
HeadPull pull_head(Connection& c, Clock::time_point now) {
  for (;;) {
    std::size_t old = c.head.size();
    if (old >= kHttpMaxHeadBytes) return HeadPull::TooLarge;
    std::size_t room = std::min(kReadPiece, kHttpMaxHeadBytes - old);
    c.head.resize(old + room);
    IoResult peek = receive_some(c.socket, std::span<char>(c.head.data() + old, room), true);
    if (peek.status != IoStatus::Done) {
      c.head.resize(old);
      if (peek.status == IoStatus::WouldBlock) return HeadPull::More;
      return HeadPull::Closed;
    }
    std::string_view seen(c.head.data(), old + peek.bytes);
    if (old == 0 && (seen[0] == '\r' || seen[0] == '\n')) {
      // Blank lines before a request line are allowed and dropped.
      std::size_t blank = 0;
      while (blank < seen.size() && (seen[blank] == '\r' || seen[blank] == '\n')) ++blank;
      IoResult got = receive_some(c.socket, std::span<char>(c.head.data(), blank));
      c.head.resize(0);
      if (got.status != IoStatus::Done || got.bytes != blank) return HeadPull::Closed;
      continue;
    }
    std::size_t end = find_head_end(seen, c.searched);
    std::size_t take = end != 0 ? end - old : peek.bytes;
    IoResult got = receive_some(c.socket, std::span<char>(c.head.data() + old, take));
    if (got.status != IoStatus::Done || got.bytes != take) {
      c.head.resize(old);
      return HeadPull::Closed;
    }
    if (old == 0) c.head_started = now;
    c.head.resize(old + take);
    c.searched = old + take;
    if (end != 0) return HeadPull::Complete;
  }
}

// Sends all of data, giving up after kRpcSendTimeout, or kRpcWaitMs after stop was seen.
bool send_all(const Socket& socket, std::string_view data, const std::atomic<bool>& stop) {
  auto now = Clock::now();
  auto deadline = now + kRpcSendTimeout;
  bool stop_seen = false;
  while (!data.empty()) {
    IoResult r = send_some(socket, std::span<const char>(data.data(), data.size()));
    if (r.status == IoStatus::Done) {
      data.remove_prefix(r.bytes);
      continue;
    }
    if (r.status != IoStatus::WouldBlock) return false;
    now = Clock::now();
    if (!stop_seen && stop.load()) {
      stop_seen = true;
      deadline = std::min(deadline, now + std::chrono::milliseconds(kRpcWaitMs));
    }
    if (now >= deadline) return false;
    wait_writable(socket, wait_slice(deadline, now));
  }
  return true;
}

bool send_response(const Connection& c, std::string_view status, std::string_view body,
                   bool close, bool head_method, const std::atomic<bool>& stop) {
  SecretString msg;
  std::string length = std::to_string(body.size());
  msg.reserve(128 + body.size());
  msg.append("HTTP/1.1 ");
  msg.append(status);
  msg.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  msg.append(length);
  msg.append(close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
  if (!head_method) msg.append(body);
  bool sent = send_all(c.socket, msg.view(), stop);
  if (close) shutdown_send(c.socket);
  return sent;
}

enum class BodyRead : std::uint8_t { Complete, Cut, Failed, Malformed, Abandoned };

struct BodyResult {
  BodyRead kind = BodyRead::Complete;
  std::string error;  // for Failed
};

// Waits for more body bytes; Failed or Abandoned when the time is up or stop is set.
std::optional<BodyResult> wait_for_body(const Socket& socket, Clock::time_point deadline,
                                        Clock::time_point last_progress,
                                        const std::atomic<bool>& stop) {
  if (stop.load()) return BodyResult{BodyRead::Abandoned, {}};
  auto now = Clock::now();
  auto idle_deadline = last_progress + kRpcBodyIdleTimeout;
  auto until = std::min(deadline, idle_deadline);
  if (now >= until) return BodyResult{BodyRead::Failed, std::string(kBodyTimeoutText)};
  wait_readable(socket, wait_slice(until, now));
  return std::nullopt;
}

BodyResult read_length_body(const Socket& socket, std::uint64_t length, SecretString& body,
                            const std::atomic<bool>& stop) {
  std::size_t want = length > kRpcMaxBodyBytes ? kRpcMaxBodyBytes : static_cast<std::size_t>(length);
  body.reserve(want);
  auto start = Clock::now();
  auto deadline = start + kRpcBodyTimeout;
  auto last_progress = start;
  while (body.size() < want) {
    std::size_t old = body.size();
    std::size_t piece = std::min(kReadPiece, want - old);
    body.resize(old + piece);
    IoResult r = receive_some(socket, std::span<char>(body.data() + old, piece));
    if (r.status == IoStatus::Done) {
      body.resize(old + r.bytes);
      last_progress = Clock::now();
      continue;
    }
    body.resize(old);
    if (r.status == IoStatus::Closed) return {BodyRead::Failed, std::string(kEndOfBodyText)};
    if (r.status == IoStatus::Failed) return {BodyRead::Failed, system_text(r.error)};
    if (auto done = wait_for_body(socket, deadline, last_progress, stop)) return *done;
  }
  return {length > want ? BodyRead::Cut : BodyRead::Complete, {}};
}

BodyResult read_chunked_body(const Socket& socket, SecretString& body,
                             const std::atomic<bool>& stop) {
  ChunkedDecoder decoder;
  SecretString raw(kReadPiece);
  auto start = Clock::now();
  auto deadline = start + kRpcBodyTimeout;
  auto last_progress = start;
  for (;;) {
    IoResult r = receive_some(socket, std::span<char>(raw.data(), raw.size()), true);
    if (r.status == IoStatus::Done) {
      std::size_t used = decoder.feed(std::string_view(raw.data(), r.bytes), body, kRpcMaxBodyBytes);
      // Take exactly the bytes the decoder used; what follows belongs to the next request.
      if (used > 0) {
        IoResult got = receive_some(socket, std::span<char>(raw.data(), used));
        if (got.status != IoStatus::Done || got.bytes != used)
          return {BodyRead::Failed, std::string(kEndOfBodyText)};
      }
      switch (decoder.status()) {
        case ChunkedDecoder::Status::Done: return {BodyRead::Complete, {}};
        case ChunkedDecoder::Status::Full: return {BodyRead::Cut, {}};
        case ChunkedDecoder::Status::Malformed: return {BodyRead::Malformed, {}};
        case ChunkedDecoder::Status::More: break;
      }
      last_progress = Clock::now();
      continue;
    }
    if (r.status == IoStatus::Closed) return {BodyRead::Failed, std::string(kEndOfBodyText)};
    if (r.status == IoStatus::Failed) return {BodyRead::Failed, system_text(r.error)};
    if (auto done = wait_for_body(socket, deadline, last_progress, stop)) return *done;
  }
}

RpcOutcome call_handler(const RpcHandler& handler, const RpcRequest& request) {
  try {
    return handler(request);
  } catch (...) {
    // The dispatcher returns its failures as values; this only keeps the server alive.
    return std::unexpected(std::string(kInternalErrorText));
  }
}

void wipe_outcome(RpcOutcome& outcome) {
  if (outcome) wipe_json_strings(*outcome);
  else wipe_string(outcome.error());
}

// Serves the request whose head is complete in c. Returns whether the connection stays
// open for another request.
bool serve_request(Connection& c, const Hash32& expected, const std::atomic<bool>& stop,
                   const RpcHandler& handler) {
  auto head = parse_http_head(c.head.view());
  if (!head) {
    send_response(c, http_fault_status(head.error()), {}, true, false, stop);
    return false;
  }

  // Every matching header is checked, each through a fixed-length digest compared in
  // constant time; one match is enough.
  bool authorized = false;
  for (const HttpHeader& h : head->headers) {
    if (!http_name_equals(h.name, "authorization")) continue;
    Hash32 digest = sha256d(as_bytes(h.value));
    authorized |= equal_memory(digest.data(), expected.data(), Hash32::size());
  }
  if (!authorized) {
    send_response(c, "401 Unauthorized", kRpcUnauthorizedBody, true, false, stop);
    return false;
  }

  auto framing = body_framing(*head);
  if (!framing) {
    send_response(c, http_fault_status(framing.error()), {}, true, false, stop);
    return false;
  }
  bool close_after = framing->close_after;
  bool has_body = framing->kind == BodyFraming::Kind::Chunked ||
                  (framing->kind == BodyFraming::Kind::Length && framing->length > 0);
  if (framing->expect_continue && has_body &&
      !send_all(c.socket, "HTTP/1.1 100 Continue\r\n\r\n", stop))
    return false;

  SecretString body;
  BodyResult read;
  if (framing->kind == BodyFraming::Kind::Length)
    read = read_length_body(c.socket, framing->length, body, stop);
  else if (framing->kind == BodyFraming::Kind::Chunked)
    read = read_chunked_body(c.socket, body, stop);
  if (read.kind == BodyRead::Abandoned) return false;
  if (read.kind == BodyRead::Malformed) {
    send_response(c, http_fault_status(HttpFault::BadRequest), {}, true, false, stop);
    return false;
  }
  if (read.kind != BodyRead::Complete) close_after = true;

  RpcOutcome outcome;
  if (read.kind == BodyRead::Failed) {
    outcome = std::unexpected(std::move(read.error));
  } else {
    auto request = parse_rpc_body(body.view());
    if (request) outcome = call_handler(handler, *request);
    else outcome = std::unexpected(std::move(request.error()));
  }
  SecretString reply = rpc_reply_body(outcome);
  wipe_outcome(outcome);
  bool sent = send_response(c, "200 OK", reply.view(), close_after, framing->head_method, stop);
  return sent && !close_after;
}

// Takes waiting connections while there is room, making room by closing the connection
// that has been idle longest when the table is full. False when accepting failed.
bool accept_waiting(const Socket& listener, std::vector<Connection>& conns, Clock::time_point now) {
  for (;;) {
    if (conns.size() >= kRpcMaxConnections) {
      auto idle = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it)
        if (it->head.empty() && (idle == conns.end() || it->idle_since < idle->idle_since))
          idle = it;
      if (idle == conns.end()) return true;
      conns.erase(idle);
    }
    auto accepted = accept_connection(listener);
    if (!accepted) return false;
    if (!*accepted) return true;
    set_no_delay(**accepted);
    Connection c;
    c.socket = std::move(**accepted);
    c.idle_since = now;
    conns.push_back(std::move(c));
  }
}

bool has_idle(const std::vector<Connection>& conns) {
  for (const Connection& c : conns)
    if (c.head.empty()) return true;
  return false;
}

}  // namespace

SecretString rpc_reply_body(const RpcOutcome& outcome) {
  SecretString out;
  if (outcome) {
    out.append(R"({"error":null,"result":)");
    append_json(out, *outcome);
    out.push_back('}');
  } else {
    out.append(R"({"error":)");
    append_json_string(out, outcome.error());
    out.append(R"(,"result":null})");
  }
  return out;
}

std::expected<SecretString, std::string> write_cookie_file(const std::filesystem::path& path) {
  if (sodium_init() < 0) return std::unexpected(std::string("cannot start the random source"));
  SecretBytes raw(32);
  randombytes_buf(raw.data(), raw.size());
  SecretString cookie;
  cookie.reserve(64);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    cookie.push_back(hex_digit(raw[i] >> 4));
    cookie.push_back(hex_digit(raw[i] & 15u));
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  // An existing file keeps its rights through O_CREAT; make it private in any case.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(system_text(err));
  }
  std::string_view left = cookie.view();
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(system_text(err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return cookie;
}

std::expected<RpcServer, std::string> RpcServer::open(std::uint16_t port,
                                                      const std::filesystem::path& data_dir) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto listener = listen_tcp4("127.0.0.1", port, 64);
  if (!listener) return std::unexpected("Cannot open RPC port " + address + ": " + listener.error());
  auto bound = local_port(*listener);
  if (!bound) return std::unexpected("Cannot open RPC port " + address + ": " + bound.error());

  auto cookie = write_cookie_file(data_dir / ".cookie");
  if (!cookie) return std::unexpected(std::move(cookie.error()));
  SecretString expected;
  expected.append("Bearer ");
  expected.append(cookie->view());
  Hash32 digest = sha256d(as_bytes(expected.view()));
  return RpcServer(std::move(*listener), *bound, digest);
}

void RpcServer::serve(const std::atomic<bool>& stop, const RpcHandler& handler) {
  std::vector<Connection> conns;
  conns.reserve(kRpcMaxConnections);
  std::vector<PollEntry> entries;
  entries.reserve(kRpcMaxConnections + 1);
  std::size_t turn = 0;

  while (!stop.load()) {
    entries.clear();
    // With the table full of busy connections, newcomers wait in the listen queue.
    bool take_new = conns.size() < kRpcMaxConnections || has_idle(conns);
    entries.push_back(PollEntry{listener_.fd(), take_new, false});
    for (const Connection& c : conns) entries.push_back(PollEntry{c.socket.fd(), true, false});
    auto ready = poll_sockets(entries, kRpcWaitMs);
    auto now = Clock::now();
    if (!ready) {
      // Should not happen with valid descriptors; do not spin if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }

    // One request at most per pass, so stop is looked at between any two requests. The
    // connections take turns at being looked at first.
    bool served = false;
    if (!conns.empty()) {
      std::size_t n = conns.size();
      for (std::size_t k = 0; k < n && !served; ++k) {
        std::size_t i = (turn + k) % n;
        Connection& c = conns[i];
        if (!entries[i + 1].readable) continue;
        try {
          switch (pull_head(c, now)) {
            case HeadPull::More:
              break;
            case HeadPull::Closed:
              c.closing = true;
              break;
            case HeadPull::TooLarge:
              send_response(c, http_fault_status(HttpFault::HeadTooLarge), {}, true, false, stop);
              c.closing = true;
              break;
            case HeadPull::Complete: {
              served = true;
              turn = i + 1;
              bool keep = serve_request(c, expected_, stop, handler);
              c.head.clear();
              c.searched = 0;
              c.idle_since = Clock::now();
              c.closing = !keep;
              break;
            }
          }
        } catch (...) {
          // Out of memory for a large body: drop this connection, keep serving.
          c.head.clear();
          c.closing = true;
        }
      }
    }

    now = Clock::now();
    for (Connection& c : conns) {
      if (c.head.empty() ? now - c.idle_since > kRpcIdleTimeout
                         : now - c.head_started > kRpcHeadTimeout)
        c.closing = true;
    }
    std::erase_if(conns, [](const Connection& c) { return c.closing; });
    // Out of descriptors, say: the listener stays ready, so pause rather than spin.
    if (entries[0].readable && !served && !accept_waiting(listener_, conns, now))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  conns.clear();
  listener_.close();
}

}  // namespace klov
