/*
 * Turns system socket calls into functions that own their descriptors and return failures as
 * values. Addresses pass through to_sockaddr and from_sockaddr on their way to and from the
 * system, and both listeners share bind_listener. receive_some and send_some never wait, whatever
 * mode the descriptor is in. receive_wait and send_wait wait only on a blocking one: connect_tcp
 * returns such a socket, but one from accept_connection needs set_blocking first.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace klov {

namespace {

// Reads errno, so it must run before another system call can overwrite it. In the error returns
// below the text is built before the local Socket is destroyed and closes its descriptor.
std::string last_error() { return socket_error_text(errno); }

// The system's form of an address; the length to pass with it.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& ss) {
  // Clears the fields that are not set below, among them the IPv6 flow information and scope,
  // which SocketAddress cannot carry.
  ss = {};
  if (address.ip.is_v4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    // The octets are already in network order and are copied as they stand; only the port needs
    // swapping.
    std::memcpy(&sa.sin_addr, address.ip.octets().data(), 4);
    return sizeof sa;
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(address.port);
  std::memcpy(&sa.sin6_addr, address.ip.octets().data(), 16);
  return sizeof sa;
}

// IPv4 and IPv6 as the system gave them (a mapped address stays mapped, the scope goes).
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  // The family decides which structure the bytes really are, so it is checked before either cast.
  // For other families the result is none: local_port reports that as an error, resolve_host skips
  // the entry.
  if (sa->sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(*sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddress{IpAddress::v4(b), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(b), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// No name lookup happens here. "::1" parses as an address but is refused because it is not IPv4.
std::optional<SocketAddress> dotted_ipv4(std::string_view address, std::uint16_t port) {
  auto ip = IpAddress::parse(address);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return SocketAddress{*ip, port};
}

// type_flags is the only difference between the two listeners: SOCK_NONBLOCK from listen_tcp4, 0
// from listen_tcp. At an early return the descriptor is closed by the Socket that owns it.
std::expected<Socket, std::string> bind_listener(const SocketAddress& address, int backlog,
                                                 int type_flags) {
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(address, ss);
  Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0));
  if (!s.valid()) return std::unexpected(last_error());
  int one = 1;
  // Has to come before bind, which is the call that looks at this option.
  if (setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(last_error());
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return std::unexpected(last_error());
  if (::listen(s.fd(), backlog) != 0) return std::unexpected(last_error());
  return s;
}

// Reads the flags first so that the other status flags survive. The mode belongs to the open
// socket and not to the descriptor number, so changing it through one handle from duplicate_socket
// changes it for the other too.
bool set_fd_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. 0 switches
// the time-out off, so a blocked call then waits without limit.
bool set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// poll reports errors and hang-ups even when they were not asked for, so true means that the wait
// is over, not that the next call succeeds. A time-out, an interrupting signal and a failed poll
// all give false.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, timeout_ms);
  return n > 0;
}

}  // namespace

// The check for self-assignment keeps a socket from closing the descriptor it is about to keep.
// The source is left at -1 so that its destructor does not close what has moved here.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, or the destructor after it, do nothing. The system reuses descriptor
    // numbers, so closing the old number again could hit an unrelated file.
    fd_ = -1;
  }
}

std::string socket_error_text(int error) { return std::system_category().message(error); }

std::expected<Socket, std::string> listen_tcp4(std::string_view address, std::uint16_t port,
                                               int backlog) {
  auto sa = dotted_ipv4(address, port);
  if (!sa) return std::unexpected("invalid IPv4 address");
  return bind_listener(*sa, backlog, SOCK_NONBLOCK);
}

std::expected<Socket, std::string> listen_tcp(const SocketAddress& address, int backlog) {
  return bind_listener(address, backlog, 0);
}

std::expected<std::uint16_t, std::string> local_port(const Socket& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!address) return std::unexpected(socket_error_text(EAFNOSUPPORT));
  return address->port;
}

// The flags given to accept4 apply to the new connection; whether the call itself waits depends on
// the listener's own mode. An interrupted wait also returns none, so a caller on a blocking
// listener must be ready to call again.
std::expected<std::optional<Socket>, std::string> accept_connection(const Socket& listener) {
  int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return std::optional<Socket>(Socket(fd));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return std::optional<Socket>();
  return std::unexpected(last_error());
}

std::expected<Socket, std::string> connect_tcp4(std::string_view address, std::uint16_t port,
                                                int timeout_ms) {
  auto sa = dotted_ipv4(address, port);
  if (!sa) return std::unexpected("invalid IPv4 address");
  return connect_tcp(*sa, timeout_ms);
}

std::expected<Socket, std::string> connect_tcp(const SocketAddress& address, int timeout_ms) {
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(address, ss);
  // Opened non-blocking so that poll can bound the wait for the connection; the socket is switched
  // to blocking just before it is returned.
  Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(last_error());
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. If connect succeeds at once, the
    // wait and the SO_ERROR check are skipped.
    if (errno != EINPROGRESS) return std::unexpected(last_error());
    if (!wait_for(s.fd(), POLLOUT, timeout_ms)) return std::unexpected(socket_error_text(ETIMEDOUT));
    // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome: 0 when
    // connected, otherwise an error such as ECONNREFUSED.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
      return std::unexpected(last_error());
    if (err != 0) return std::unexpected(socket_error_text(err));
  }
  if (!set_fd_blocking(s.fd(), true)) return std::unexpected(last_error());
  return s;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& host,
                                                                    std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto address = from_sockaddr(a->ai_addr);
    // Keeps the resolver's order. Two IPv6 addresses that differ only in scope become one entry,
    // since from_sockaddr drops the scope.
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  freeaddrinfo(found);
  // A success therefore holds at least one address, even when the resolver returned only families
  // that were skipped.
  if (out.empty()) return std::unexpected(std::string(gai_strerror(EAI_NONAME)));
  return out;
}

std::expected<std::size_t, std::string> poll_sockets(std::span<PollEntry> entries, int timeout_ms) {
  // Small sets only (the RPC server keeps a few dozen); a fixed array avoids allocating.
  constexpr std::size_t kMax = 256;
  if (entries.size() > kMax) return std::unexpected(socket_error_text(EINVAL));
  pollfd fds[kMax];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short ev = 0;
    if (entries[i].want_read) ev |= POLLIN;
    if (entries[i].want_write) ev |= POLLOUT;
    fds[i] = pollfd{entries[i].fd, ev, 0};
  }
  int n = ::poll(fds, static_cast<nfds_t>(entries.size()), timeout_ms);
  if (n < 0) {
    // With n at 0 the loop below clears the results of every entry, so nothing from an earlier
    // call is left standing.
    if (errno == EINTR) n = 0;
    else return std::unexpected(last_error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short re = n > 0 ? fds[i].revents : short(0);
    // The flags overlap: an error sets all three, and a hang-up sets failed and readable, so that
    // the reader still fetches queued data and the end of stream. A descriptor that is not open
    // (POLLNVAL) sets failed alone.
    entries[i].failed = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    entries[i].readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
    entries[i].writable = (re & (POLLOUT | POLLERR)) != 0;
  }
  return static_cast<std::size_t>(n);
}

bool wait_readable(const Socket& socket, int timeout_ms) {
  return wait_for(socket.fd(), POLLIN, timeout_ms);
}

bool wait_writable(const Socket& socket, int timeout_ms) {
  return wait_for(socket.fd(), POLLOUT, timeout_ms);
}

IoResult receive_some(const Socket& socket, std::span<char> out, bool peek) {
  // A read into no space would return 0, which the code below takes for the end of the stream.
  if (out.empty()) return {IoStatus::WouldBlock, 0, 0};
  int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
  for (;;) {
    ssize_t n = ::recv(socket.fd(), out.data(), out.size(), flags);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::Closed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
    return {IoStatus::Failed, 0, errno};
  }
}

IoResult send_some(const Socket& socket, std::span<const char> data) {
  if (data.empty()) return {IoStatus::WouldBlock, 0, 0};
  for (;;) {
    ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoStatus::WouldBlock, 0, 0};
    // A send that takes nothing counts as a broken pipe, so Done keeps its promise of at least one
    // byte and callers that loop make progress.
    return {IoStatus::Failed, 0, n < 0 ? errno : EPIPE};
  }
}

void shutdown_send(const Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

// Also wakes a thread blocked in receive_wait on a duplicate handle, which closing one descriptor
// would not do. The descriptor itself stays open until its Socket closes it.
void shutdown_both(const Socket& socket) { ::shutdown(socket.fd(), SHUT_RDWR); }

void set_no_delay(const Socket& socket) {
  int one = 1;
  setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool set_blocking(const Socket& socket, bool blocking) {
  return set_fd_blocking(socket.fd(), blocking);
}

bool set_receive_timeout(const Socket& socket, int ms) {
  return set_timeout(socket.fd(), SO_RCVTIMEO, ms);
}

bool set_send_timeout(const Socket& socket, int ms) {
  return set_timeout(socket.fd(), SO_SNDTIMEO, ms);
}

// Both handles share one socket, including its blocking mode and time-outs. F_DUPFD_CLOEXEC is
// used because a plain dup would leave the copy open in programs started later.
std::expected<Socket, std::string> duplicate_socket(const Socket& socket) {
  Socket copy(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::unexpected(last_error());
  return copy;
}

IoResult receive_wait(const Socket& socket, std::span<std::uint8_t> out) {
  if (out.empty()) return {IoStatus::Failed, 0, EINVAL};
  for (;;) {
    // With no flags, the descriptor's mode decides: on a non-blocking socket an empty queue comes
    // back as Failed with EAGAIN at once. A retry after a signal starts the time-out afresh.
    ssize_t n = ::recv(socket.fd(), out.data(), out.size(), 0);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::Closed, 0, 0};
    if (errno == EINTR) continue;
    return {IoStatus::Failed, 0, errno};
  }
}

IoResult send_wait(const Socket& socket, std::span<const std::uint8_t> data) {
  if (data.empty()) return {IoStatus::Failed, 0, EINVAL};
  for (;;) {
    ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (n < 0 && errno == EINTR) continue;
    return {IoStatus::Failed, 0, n < 0 ? errno : EPIPE};
  }
}

// Sends the rest after each partial write: of 10 bytes with 6 taken, the next call gets the last
// 4. The send time-out applies to each call, not to the whole. After false an unknown part may
// have gone out, so the stream cannot be resumed. Empty data is a success.
bool send_whole(const Socket& socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const IoResult r = send_wait(socket, data);
    if (r.status != IoStatus::Done) return false;
    data = data.subspan(r.bytes);
  }
  return true;
}

std::optional<SocketAddress> remote_address(const Socket& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  // An IPv4 peer of an IPv6 listener shows up in mapped form; unmapping makes it compare and hash
  // equal to the same peer seen over IPv4.
  if (address) address->ip = address->ip.unmapped();
  return address;
}

}  // namespace klov
