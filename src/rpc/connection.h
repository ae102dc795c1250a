// One client connection of the RPC server, read and written without ever blocking. The
// server's one thread moves every connection on by what has arrived for it and what it
// can take, so that a slow client, or one that sends without end, holds no other client
// up. A connection goes Idle, Head, Body (when the request has one), Ready, Sending and
// back to Idle, or ends once a refusal has been sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "platform/socket.h"
#include "rpc/http.h"
#include "ser/bytes.h"

namespace klov {

using RpcClock = std::chrono::steady_clock;

// Bytes of a body taken from one connection in one pass, so that one fast sender of a
// long body leaves time for the others.
inline constexpr std::size_t kRpcBodyPerPass = 1024 * 1024;

enum class RpcConnState : std::uint8_t {
  Idle,     // no byte of the next request yet
  Head,     // part of a head, or blank lines before one
  Body,     // an authorized head is in and its body is arriving
  Ready,    // the whole request waits for its turn with the handler
  Sending,  // the reply is going out; nothing more is read until it has
};

// How the reading of a body ended.
enum class RpcBodyEnd : std::uint8_t {
  Complete,
  Cut,     // the body was longer than kRpcMaxBodyBytes; the rest is not read
  Failed,  // cut short, timed out or a read error: answered with body_error
};

struct RpcConnection {
  Socket socket;
  RpcConnState state = RpcConnState::Idle;
  RpcClock::time_point idle_since;  // accepted, or the last reply sent
  bool sent_any = false;            // a byte of a request has arrived since it was accepted
  bool polled = false;              // taken into a wait for readiness since it was accepted
  bool closing = false;             // to be closed at the end of this pass

  SecretString head;  // what was read of the head, the blank lines before it dropped
  std::size_t searched = 0;
  std::size_t blank_bytes = 0;  // those blank lines, counted against the head's bound
  RpcClock::time_point head_started;  // its first byte, blank lines included

  BodyFraming framing;
  ChunkedDecoder chunked;
  SecretString body;
  RpcClock::time_point body_started, body_progress;
  RpcBodyEnd body_end = RpcBodyEnd::Complete;
  std::string body_error;

  SecretString out;  // what is still to be sent, from out_sent on
  std::size_t out_sent = 0;
  RpcClock::time_point send_started;
  bool close_when_sent = false;
};

// Whether the connection waits for bytes from its client.
bool wants_read(const RpcConnection& c);

// Takes what has arrived for the connection and no byte past the request in hand: at
// most one head (kHttpMaxHeadBytes with the blank lines before it) and kRpcBodyPerPass
// bytes of a body per call. A complete head is checked at once: a fault, or a request
// without the cookie (`expected`: sha256d of "Bearer " and the cookie), gets its status
// with the connection closed after it, before any byte of its body is read. Requires:
// the socket is readable.
void read_connection(RpcConnection& c, const Hash32& expected, SecretString& scratch,
                     RpcClock::time_point now);

// Sends what the socket takes of the queued output. Once a reply is out, the connection
// is closed (when the reply said so) or waits for its next request.
void write_connection(RpcConnection& c, RpcClock::time_point now);

// Queues a reply with the JSON body (no body for HEAD) and sends what fits at once.
void queue_reply(RpcConnection& c, std::string_view status, std::string_view body, bool close,
                 bool head_method, RpcClock::time_point now);

// Ends what has run out of time: a silent connection (kRpcIdleTimeout), a head
// (kRpcHeadTimeout from its first byte), a body (kRpcBodyTimeout, or kRpcBodyIdleTimeout
// without a byte: answered with the time-out text), a reply not taken (kRpcSendTimeout).
void check_deadlines(RpcConnection& c, RpcClock::time_point now);

}  // namespace klov
