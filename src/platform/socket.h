// Thin TCP socket helpers over the system's sockets: an owning descriptor, listening,
// accepting and connecting on IPv4 and IPv6, host name lookups, readiness waits,
// non-blocking reads and writes, and for peer connections blocking reads and writes under
// time-outs on duplicated handles. Nothing here retries, logs or keeps state beyond the
// descriptor itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_address.h"

namespace klov {

// An owned socket descriptor: closed when destroyed or assigned over. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now; a closed socket stays invalid. Errors are ignored.
  void close();

 private:
  int fd_ = -1;
};

// The system's message for an error number ("Address already in use").
std::string socket_error_text(int error);

// A listening, non-blocking TCP socket bound to an IPv4 address in dotted form and a
// port (0: the system picks a free one). Address reuse is on, so a restart binds again
// while old connections linger. Fails with the system's error text; an address that is
// not dotted IPv4 fails with "invalid IPv4 address".
std::expected<Socket, std::string> listen_tcp4(std::string_view address, std::uint16_t port,
                                               int backlog);

// A listening TCP socket bound to an IPv4 or IPv6 address and port (0: the system picks
// one), address reuse on. Unlike listen_tcp4 it blocks: accept_connection on it waits
// for the next connection. Fails with the system's error text.
std::expected<Socket, std::string> listen_tcp(const SocketAddress& address, int backlog);

// The local port a socket is bound to.
std::expected<std::uint16_t, std::string> local_port(const Socket& socket);

// A waiting connection of a listening socket, made non-blocking; none when no connection
// is waiting. Fails with the system's error text (also for a connection that was reset
// before it was taken; callers simply go on).
std::expected<std::optional<Socket>, std::string> accept_connection(const Socket& listener);

// A blocking TCP connection to an IPv4 address, given up after timeout_ms.
std::expected<Socket, std::string> connect_tcp4(std::string_view address, std::uint16_t port,
                                                int timeout_ms);
// The same for an IPv4 or IPv6 address, on a socket of the address's family.
std::expected<Socket, std::string> connect_tcp(const SocketAddress& address, int timeout_ms);

// The addresses of a host name (or address text) for TCP on the port, every address
// family, in the resolver's order, each once; an IPv6 address loses its scope. Blocks for
// as long as the system's resolver takes, so never call it where a wait matters. Fails
// with the resolver's text, also when it finds nothing.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& host,
                                                                    std::uint16_t port);

// One entry of poll_sockets: what to wait for, and what was found.
struct PollEntry {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data, end of stream or an error waits: a read will not block
  bool writable = false;
  bool failed = false;  // the peer hung up or the socket has an error
};

// Waits at most timeout_ms (0: just looks) until one of the entries is ready and fills in
// their results; returns how many are ready (0 after the time-out). An interrupted wait
// counts as a time-out. Fails with the system's error text.
std::expected<std::size_t, std::string> poll_sockets(std::span<PollEntry> entries, int timeout_ms);

// Waits at most timeout_ms for one socket; true when ready (or failed), false after the
// time-out.
bool wait_readable(const Socket& socket, int timeout_ms);
bool wait_writable(const Socket& socket, int timeout_ms);

enum class IoStatus : std::uint8_t { Done, WouldBlock, Closed, Failed };

struct IoResult {
  IoStatus status = IoStatus::Done;
  std::size_t bytes = 0;  // moved by a Done call; always at least 1 then
  int error = 0;          // the error number of a Failed call
};

// Reads what is there without blocking, at most out.size() bytes. With peek the bytes
// stay queued and the next read returns them again. Closed: the peer ended its stream.
IoResult receive_some(const Socket& socket, std::span<char> out, bool peek = false);

// Writes what fits without blocking; never raises SIGPIPE (a closed peer is Failed).
IoResult send_some(const Socket& socket, std::span<const char> data);

// Ends the sending direction (the peer reads end of stream after what was sent).
void shutdown_send(const Socket& socket);
// Ends both directions; errors are ignored.
void shutdown_both(const Socket& socket);

// Sends small writes at once instead of waiting to merge them.
void set_no_delay(const Socket& socket);

// --- Blocking use, one thread per direction ------------------------------------------
// Each returns false when the system refuses; callers may ignore that.
bool set_blocking(const Socket& socket, bool blocking);
// A blocked read (write) gives up after ms milliseconds and fails with EAGAIN.
bool set_receive_timeout(const Socket& socket, int ms);
bool set_send_timeout(const Socket& socket, int ms);

// A second handle on the same connection, so that a reader and a writer each own one;
// a shutdown through any handle ends both. Fails with the system's error text.
std::expected<Socket, std::string> duplicate_socket(const Socket& socket);

// Waits for at least one byte (or the receive time-out) and reads what is there, at most
// out.size() bytes. Never WouldBlock: a time-out is Failed with EAGAIN.
IoResult receive_wait(const Socket& socket, std::span<std::uint8_t> out);
// Waits until some of the bytes are taken (or the send time-out); never raises SIGPIPE.
IoResult send_wait(const Socket& socket, std::span<const std::uint8_t> data);
// send_wait until every byte is taken; false at the first failure (also a time-out).
bool send_whole(const Socket& socket, std::span<const std::uint8_t> data);

// The address of the other end; IPv4-mapped IPv6 addresses come back as IPv4. None when
// the system cannot say (the connection is already gone, or not IP).
std::optional<SocketAddress> remote_address(const Socket& socket);

}  // namespace klov
