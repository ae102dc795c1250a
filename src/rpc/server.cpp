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
#include "rpc/connection.h"
#include "rpc/http.h"
#include "rpc/json_write.h"

namespace klov {

namespace {

using Clock = RpcClock;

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

// Runs the handler on a request that has been read whole, and queues its answer.
void answer(RpcConnection& c, const RpcHandler& handler, Clock::time_point now) {
  RpcOutcome outcome;
  if (c.body_end == RpcBodyEnd::Failed) {
    outcome = std::unexpected(std::move(c.body_error));
  } else {
    auto request = parse_rpc_body(c.body.view());
    if (request) outcome = call_handler(handler, *request);
    else outcome = std::unexpected(std::move(request.error()));
  }
  c.body = SecretString();
  SecretString reply = rpc_reply_body(outcome);
  wipe_outcome(outcome);
  const bool close = c.framing.close_after || c.body_end != RpcBodyEnd::Complete;
  queue_reply(c, "200 OK", reply.view(), close, c.framing.head_method, now);
}

// The connection to close for one that waits to be accepted while the table is full:
// first one that has sent nothing, then one whose head is unfinished (begun the
// longest ago), then one kept open after a reply (idle the longest). A connection with
// an authorized request in hand is never closed, nor one accepted since the last wait,
// whose bytes have not been looked at yet.
std::optional<std::size_t> eviction_victim(const std::vector<RpcConnection>& conns) {
  std::optional<std::size_t> best;
  std::pair<int, Clock::time_point> best_rank;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const RpcConnection& c = conns[i];
    if (!c.polled) continue;
    std::pair<int, Clock::time_point> rank;
    if (c.state == RpcConnState::Idle) rank = {c.sent_any ? 2 : 0, c.idle_since};
    else if (c.state == RpcConnState::Head) rank = {1, c.head_started};
    else continue;
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

// Takes the connections that wait, closing one of the table to make room for each while
// it is full; a connection is closed only once one that waits has been taken. False when
// accepting failed.
bool accept_waiting(const Socket& listener, std::vector<RpcConnection>& conns,
                    Clock::time_point now) {
  for (;;) {
    std::optional<std::size_t> victim;
    if (conns.size() >= kRpcMaxConnections) {
      victim = eviction_victim(conns);
      if (!victim) return true;  // newcomers wait in the listen queue
    }
    auto accepted = accept_connection(listener);
    if (!accepted) return false;
    if (!*accepted) return true;
    if (victim) conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(*victim));
    set_no_delay(**accepted);
    RpcConnection c;
    c.socket = std::move(**accepted);
    c.idle_since = now;
    conns.push_back(std::move(c));
  }
}

// After stop: the replies on their way get kRpcWaitMs more to go out.
void finish_sending(std::vector<RpcConnection>& conns, std::vector<PollEntry>& entries) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRpcWaitMs);
  std::vector<std::size_t> sending;
  for (;;) {
    entries.clear();
    sending.clear();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].closing || conns[i].state != RpcConnState::Sending) continue;
      entries.push_back(PollEntry{conns[i].socket.fd(), false, true});
      sending.push_back(i);
    }
    const auto now = Clock::now();
    if (sending.empty() || now >= deadline) return;
    if (!poll_sockets(entries, wait_slice(deadline, now))) return;
    for (std::size_t k = 0; k < sending.size(); ++k)
      if (entries[k].writable) write_connection(conns[sending[k]], Clock::now());
  }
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

  // Non-blocking, so that a pipe planted at the path fails the open instead of hanging
  // the start until someone reads it; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + " is not a regular file");
  }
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
  std::vector<RpcConnection> conns;
  conns.reserve(kRpcMaxConnections);
  std::vector<PollEntry> entries;
  entries.reserve(kRpcMaxConnections + 1);
  SecretString scratch(kReadPiece);  // chunked bodies are looked at here before they are taken
  std::size_t turn = 0;

  while (!stop.load()) {
    entries.clear();
    // Every connection moves on in the same wait: heads, bodies and replies alike.
    bool ready = false;
    for (RpcConnection& c : conns) c.polled = true;
    const bool take_new = conns.size() < kRpcMaxConnections || eviction_victim(conns);
    entries.push_back(PollEntry{listener_.fd(), take_new, false});
    for (const RpcConnection& c : conns) {
      entries.push_back(PollEntry{c.socket.fd(), wants_read(c), !c.out.empty()});
      ready |= c.state == RpcConnState::Ready;
    }
    auto polled = poll_sockets(entries, ready ? 0 : kRpcWaitMs);
    auto now = Clock::now();
    if (!polled) {
      // Should not happen with valid descriptors; do not spin if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }

    for (std::size_t i = 0; i < conns.size(); ++i) {
      RpcConnection& c = conns[i];
      const PollEntry& e = entries[i + 1];
      try {
        if (e.writable && !c.out.empty()) write_connection(c, now);
        if (e.readable && wants_read(c) && !c.closing) read_connection(c, expected_, scratch, now);
      } catch (...) {
        // Out of memory for a large body, say: drop this connection, keep serving.
        c.closing = true;
      }
    }

    // One request at most per pass, so stop is looked at between any two requests. The
    // connections take turns at being looked at first.
    const std::size_t n = conns.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (turn + k) % n;
      RpcConnection& c = conns[i];
      if (c.closing || c.state != RpcConnState::Ready) continue;
      turn = i + 1;
      try {
        answer(c, handler, Clock::now());
      } catch (...) {
        c.closing = true;
      }
      break;
    }

    now = Clock::now();
    for (RpcConnection& c : conns) check_deadlines(c, now);
    std::erase_if(conns, [](const RpcConnection& c) { return c.closing; });
    // Out of descriptors, say: the listener stays ready, so pause rather than spin.
    if (entries[0].readable && !accept_waiting(listener_, conns, now))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finish_sending(conns, entries);
  conns.clear();
  listener_.close();
}

}  // namespace klov
