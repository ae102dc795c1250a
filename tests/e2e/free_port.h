// Loopback ports for the programs a test starts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace klov::test {

namespace detail {

// The lowest port the system hands out to outgoing connections.
inline std::uint16_t ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768, high = 60999;
  if (!(in >> low >> high) || low > 65535) low = 32768;
  return static_cast<std::uint16_t>(low);
}

// The system's pick for a socket bound to port 0: from the range for outgoing connections.
inline std::uint16_t system_pick() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

inline bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace detail

// A port nobody listens on, kept for this test process until it exits. It is drawn below
// the system's range for outgoing connections: a port from that range (what binding
// port 0 gives) can be taken as the local end of any connection on the machine before
// the program started with it gets to listen, and the program then runs without its
// port. A lock file per port keeps test processes running side by side from drawing the
// same one. Where no lock file can be made, the system's pick.
inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::mt19937 draw{std::random_device{}()};
  std::lock_guard lock(mutex);
  const std::uint16_t low = 10000, high = detail::ephemeral_low();
  if (high <= low + 100) return detail::system_pick();
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec) / "klov-test-ports";
  std::filesystem::create_directories(folder, ec);
  std::uniform_int_distribution<unsigned> pick(low, high - 1u);
  int unopened = 0;
  for (int attempt = 0; attempt < 1000 && unopened < 10; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(draw));
    const std::string lock_file = (folder / std::to_string(port)).string();
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ++unopened;  // a folder we may not write in: another user's, say
      continue;
    }
    // Held by the open descriptor, which is never closed: the lock ends with the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !detail::can_bind(port)) {
      ::close(fd);
      continue;
    }
    return port;
  }
  return detail::system_pick();
}

}  // namespace klov::test
