/*
 * Drives one RPC connection as a state machine over a socket that may have nothing to give or
 * take. read_connection gathers the head and then the body, moving from Idle through Head and Body
 * to Ready, where reading stops until queue_reply is called. queue_reply enters Sending, and
 * write_connection returns the connection to Idle or marks it closing once all is sent.
 * check_deadlines limits the waiting states, and the caller supplies the current time throughout.
 * Nothing here closes the socket: closing is only a mark for the owner.
 */
#include "rpc/connection.h"

#include <algorithm>
#include <system_error>

#include "crypto/sha2.h"
#include "rpc/server.h"

namespace klov {

namespace {

constexpr std::string_view kEndOfBodyText = "unexpected end of the request body";
constexpr std::string_view kBodyTimeoutText = "timed out reading the request body";
constexpr std::size_t kReadPiece = 64 * 1024;

std::string system_text(int error) { return std::system_category().message(error); }

// More means the socket has nothing further for now. Closed stands for the end of the stream as
// well as for read errors, since neither gets a reply.
enum class HeadPull : std::uint8_t { More, Complete, Closed, TooLarge };

// Reads what has arrived of a head, and no byte past its end: the queued bytes are
// looked at first and only the head's own are taken, so the body stays unread until the
// request is authorized.
HeadPull pull_head(RpcConnection& c, RpcClock::time_point now) {
  for (;;) {
    std::size_t old = c.head.size();
    // Dropped blank bytes count too, so head and blanks together never pass kHttpMaxHeadBytes.
    std::size_t used = c.blank_bytes + old;
    if (used >= kHttpMaxHeadBytes) return HeadPull::TooLarge;
    std::size_t room = std::min(kReadPiece, kHttpMaxHeadBytes - used);
    // The buffer is stretched before the look, so each path below must cut it back to the bytes
    // really taken.
    c.head.resize(old + room);
    IoResult peek = receive_some(c.socket, std::span<char>(c.head.data() + old, room), true);
    if (peek.status != IoStatus::Done) {
      c.head.resize(old);
      if (peek.status == IoStatus::WouldBlock) return HeadPull::More;
      return HeadPull::Closed;
    }
    // The head deadline runs from the first byte that arrives, so quiet time between requests
    // counts as idle time only.
    if (c.state == RpcConnState::Idle) {
      c.state = RpcConnState::Head;
      c.head_started = now;
      c.sent_any = true;
    }
    std::string_view seen(c.head.data(), old + peek.bytes);
    if (old == 0 && (seen[0] == '\r' || seen[0] == '\n')) {
      // Blank lines before a request line are allowed and dropped, but a client may not
      // send them without end: they count as bytes of the head, under its bounds.
      std::size_t blank = 0;
      while (blank < seen.size() && (seen[blank] == '\r' || seen[blank] == '\n')) ++blank;
      IoResult got = receive_some(c.socket, std::span<char>(c.head.data(), blank));
      c.head.resize(0);
      if (got.status != IoStatus::Done || got.bytes != blank) return HeadPull::Closed;
      c.blank_bytes += blank;
      continue;
    }
    std::size_t end = find_head_end(seen, c.searched);
    // end is the position just past the head, or 0 if it is not there yet. With old = 100, 50
    // bytes seen and end = 120, 20 are taken and 30 stay queued as body.
    std::size_t take = end != 0 ? end - old : peek.bytes;
    IoResult got = receive_some(c.socket, std::span<char>(c.head.data() + old, take));
    if (got.status != IoStatus::Done || got.bytes != take) {
      c.head.resize(old);
      return HeadPull::Closed;
    }
    c.head.resize(old + take);
    // The next search resumes from here instead of scanning the whole head again for each piece.
    c.searched = old + take;
    if (end != 0) return HeadPull::Complete;
  }
}

// The text of a read that ended a body: the end of the stream or the system's error.
std::string read_failure(const IoResult& r) {
  return r.status == IoStatus::Closed ? std::string(kEndOfBodyText) : system_text(r.error);
}

// Failed and cut bodies become Ready as well, so the request still gets its turn, with body_end
// telling how the body ended.
void end_body(RpcConnection& c, RpcBodyEnd end, std::string error = {}) {
  c.body_end = end;
  c.body_error = std::move(error);
  c.state = RpcConnState::Ready;
}

void queue_output(RpcConnection& c, std::string_view bytes, RpcClock::time_point now) {
  // The send deadline counts from the oldest unsent output; appending more does not restart it.
  if (c.out.empty()) c.send_started = now;
  c.out.append(bytes);
}

// Checks a complete head and moves on to its body, or to its turn when it has none.
void take_head(RpcConnection& c, const Hash32& expected, RpcClock::time_point now) {
  // These views are used after the head is wiped, so they must never point into it.
  std::string_view refusal, refusal_body;
  {
    auto head = parse_http_head(c.head.view());
    if (!head) {
      refusal = http_fault_status(head.error());
    } else {
      // Every matching header is checked, each through a fixed-length digest compared in
      // constant time; one match is enough.
      bool authorized = false;
      for (const HttpHeader& h : head->headers) {
        if (!http_name_equals(h.name, "authorization")) continue;
        // Only digests are compared, so expected must be the same digest of the complete header
        // value.
        Hash32 digest = sha256d(as_bytes(h.value));
        authorized |= equal_memory(digest.data(), expected.data(), Hash32::size());
      }
      if (!authorized) {
        refusal = "401 Unauthorized";
        refusal_body = kRpcUnauthorizedBody;
      } else if (auto framing = body_framing(*head); !framing) {
        refusal = http_fault_status(framing.error());
      } else {
        c.framing = *framing;
      }
    }
  }
  // The views into the head are gone: wipe it.
  c.head.clear();
  c.searched = 0;
  c.blank_bytes = 0;
  if (!refusal.empty()) {
    // The connection closes after a refusal because body bytes may still be queued, and they would
    // otherwise be read as the next request.
    queue_reply(c, refusal, refusal_body, true, false, now);
    return;
  }
  // An announced length of 0 counts as no body, and the request is Ready at once.
  const bool has_body = c.framing.kind == BodyFraming::Kind::Chunked ||
                        (c.framing.kind == BodyFraming::Kind::Length && c.framing.length > 0);
  if (!has_body) {
    end_body(c, RpcBodyEnd::Complete);
    return;
  }
  c.state = RpcConnState::Body;
  c.body_started = c.body_progress = now;
  // A new decoder drops the state left by an earlier chunked request on the same connection.
  c.chunked = ChunkedDecoder{};
  // Such a client may hold its body back until it sees this line, so it is sent at once; what the
  // socket does not take waits in out.
  if (c.framing.expect_continue) {
    queue_output(c, "HTTP/1.1 100 Continue\r\n\r\n", now);
    write_connection(c, now);
  }
}

// Grows the body for `need` bytes (at most `limit`) in doubling steps: a body read in
// pieces is copied a few times, not once per piece, and the announced length alone
// reserves nothing.
void make_room(SecretString& body, std::size_t need, std::size_t limit) {
  if (need <= body.capacity()) return;
  // With a capacity of 128 KiB and a need of 192 KiB this reserves 256 KiB, or 200 KiB if that is
  // the limit.
  body.reserve(std::min(std::max(need, 2 * body.capacity()), limit));
}

// Reads straight into the body, since the known length keeps it from taking bytes of the next
// request. Progress is counted by c.body.size(), so the body must be empty when a request starts.
void pull_length_body(RpcConnection& c, RpcClock::time_point now) {
  const std::uint64_t length = c.framing.length;
  const std::size_t want =
      length > kRpcMaxBodyBytes ? kRpcMaxBodyBytes : static_cast<std::size_t>(length);
  // Caps what one call reads, so one large upload cannot hold up the other connections; the rest
  // is read on later calls.
  std::size_t budget = kRpcBodyPerPass;
  while (c.body.size() < want && budget > 0) {
    const std::size_t old = c.body.size();
    const std::size_t piece = std::min({kReadPiece, want - old, budget});
    make_room(c.body, old + piece, want);
    c.body.resize(old + piece);
    IoResult r = receive_some(c.socket, std::span<char>(c.body.data() + old, piece));
    if (r.status == IoStatus::Done) {
      c.body.resize(old + r.bytes);
      c.body_progress = now;
      budget -= r.bytes;
      continue;
    }
    c.body.resize(old);
    if (r.status == IoStatus::WouldBlock) return;
    return end_body(c, RpcBodyEnd::Failed, read_failure(r));
  }
  // When the budget ran out first, the size is still below want and the state stays Body. A length
  // above kRpcMaxBodyBytes ends as Cut, with the first kRpcMaxBodyBytes kept.
  if (c.body.size() == want) end_body(c, length > want ? RpcBodyEnd::Cut : RpcBodyEnd::Complete);
}

// The end of a chunked body is known only by decoding, so each piece is peeked into scratch,
// decoded, and then taken from the socket. scratch must not be empty, and it is wiped after each
// use because it holds request data.
void pull_chunked_body(RpcConnection& c, SecretString& scratch, RpcClock::time_point now) {
  std::size_t budget = kRpcBodyPerPass;
  while (budget > 0) {
    const std::size_t piece = std::min(scratch.size(), budget);
    IoResult r = receive_some(c.socket, std::span<char>(scratch.data(), piece), true);
    if (r.status == IoStatus::WouldBlock) return;
    if (r.status != IoStatus::Done) return end_body(c, RpcBodyEnd::Failed, read_failure(r));
    std::size_t used =
        c.chunked.feed(std::string_view(scratch.data(), r.bytes), c.body, kRpcMaxBodyBytes);
    wipe_memory(scratch.data(), r.bytes);
    // Take exactly the bytes the decoder used; what follows belongs to the next request.
    if (used > 0) {
      IoResult got = receive_some(c.socket, std::span<char>(scratch.data(), used));
      wipe_memory(scratch.data(), used);
      if (got.status != IoStatus::Done || got.bytes != used)
        return end_body(c, RpcBodyEnd::Failed, std::string(kEndOfBodyText));
    }
    // The status is acted on only after the used bytes have left the socket, so on Done the queue
    // starts at the next request.
    switch (c.chunked.status()) {
      case ChunkedDecoder::Status::Done: return end_body(c, RpcBodyEnd::Complete);
      case ChunkedDecoder::Status::Full: return end_body(c, RpcBodyEnd::Cut);
      case ChunkedDecoder::Status::Malformed:
        // Bad chunking is refused here and never becomes Ready; the partial body is dropped first.
        c.body = SecretString();
        return queue_reply(c, http_fault_status(HttpFault::BadRequest), {}, true, false, now);
      case ChunkedDecoder::Status::More: break;
    }
    c.body_progress = now;
    // At least 1 is charged per round, so the loop ends even if the decoder uses nothing.
    budget -= std::min(budget, std::max<std::size_t>(used, 1));
  }
}

}  // namespace

// False in Ready and Sending, so requests sent ahead stay in the socket and are handled one at a
// time, in order.
bool wants_read(const RpcConnection& c) {
  return c.state == RpcConnState::Idle || c.state == RpcConnState::Head ||
         c.state == RpcConnState::Body;
}

void read_connection(RpcConnection& c, const Hash32& expected, SecretString& scratch,
                     RpcClock::time_point now) {
  if (c.state == RpcConnState::Idle || c.state == RpcConnState::Head) {
    switch (pull_head(c, now)) {
      case HeadPull::More: return;
      case HeadPull::Closed: c.closing = true; return;
      case HeadPull::TooLarge:
        c.head.clear();
        queue_reply(c, http_fault_status(HttpFault::HeadTooLarge), {}, true, false, now);
        return;
      case HeadPull::Complete: take_head(c, expected, now); break;
    }
  }
  // take_head may have moved to Body, whose first bytes are often queued already, so reading goes
  // on in the same call. After a refusal or a request without a body there is nothing more to
  // read.
  if (c.state != RpcConnState::Body) return;
  if (c.framing.kind == BodyFraming::Kind::Chunked) pull_chunked_body(c, scratch, now);
  else pull_length_body(c, now);
}

// Sends from out_sent onward; when the socket is full it returns and the next call resumes at the
// same byte. An error marks the connection closing.
void write_connection(RpcConnection& c, RpcClock::time_point now) {
  while (c.out_sent < c.out.size()) {
    IoResult r = send_some(c.socket, std::span<const char>(c.out.data() + c.out_sent,
                                                           c.out.size() - c.out_sent));
    if (r.status == IoStatus::Done) {
      c.out_sent += r.bytes;
      continue;
    }
    if (r.status != IoStatus::WouldBlock) c.closing = true;
    return;
  }
  c.out = SecretString();
  c.out_sent = 0;
  if (c.state != RpcConnState::Sending) return;  // "100 Continue": the body follows
  if (c.close_when_sent) {
    shutdown_send(c.socket);
    c.closing = true;
    return;
  }
  c.state = RpcConnState::Idle;
  c.idle_since = now;
}

void queue_reply(RpcConnection& c, std::string_view status, std::string_view body, bool close,
                 bool head_method, RpcClock::time_point now) {
  SecretString msg;
  // The length is that of the full body even when head_method leaves the body out, as HTTP allows
  // for a HEAD reply.
  std::string length = std::to_string(body.size());
  msg.reserve(128 + body.size());
  msg.append("HTTP/1.1 ");
  msg.append(status);
  msg.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  msg.append(length);
  msg.append(close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
  if (!head_method) msg.append(body);
  if (c.out.empty()) {
    c.out = std::move(msg);
    c.send_started = now;
  } else {
    c.out.append(msg.view());  // after a "100 Continue" still on its way
  }
  // Set before writing, because write_connection finishes a reply only in this state. If
  // everything goes out at once, the connection is already Idle or closing on return.
  c.state = RpcConnState::Sending;
  c.close_when_sent = close;
  write_connection(c, now);
}

void check_deadlines(RpcConnection& c, RpcClock::time_point now) {
  // Checked in whatever state the connection is, so an unsent "100 Continue" is bounded too.
  if (!c.out.empty() && now - c.send_started > kRpcSendTimeout) {
    c.closing = true;
    return;
  }
  switch (c.state) {
    case RpcConnState::Idle:
      if (now - c.idle_since > kRpcIdleTimeout) c.closing = true;
      break;
    case RpcConnState::Head:
      // Measured from the first byte, so a client that trickles its head gains no extra time.
      if (now - c.head_started > kRpcHeadTimeout) c.closing = true;
      break;
    case RpcConnState::Body:
      // Two limits apply: one on the whole body and one on the pause since the last bytes. Either
      // ends it as Failed and Ready instead of closing, so the request can still be answered.
      if (now - c.body_started >= kRpcBodyTimeout ||
          now - c.body_progress >= kRpcBodyIdleTimeout) {
        c.body = SecretString();
        end_body(c, RpcBodyEnd::Failed, std::string(kBodyTimeoutText));
      }
      break;
    // Ready waits on the server and not the client, so it has no limit here; Sending is covered by
    // the check at the top.
    case RpcConnState::Ready:
    case RpcConnState::Sending:
      break;
  }
}

}  // namespace klov
