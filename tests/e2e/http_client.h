// A client of the program's HTTP over the loopback address, written against the
// system's sockets (it shares nothing with the server's code).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "free_port.h"

namespace klov::test {

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string content_type;
  std::string body;
};

// Sends the bytes on a new connection and reads one reply, framed by its Content-Length.
// Commands may take seconds (key derivation, mining), so the wait is long unless given.
inline HttpReply http_exchange(std::uint16_t port, std::string_view request,
                        std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return reply;
  }
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  std::size_t head_end = std::string::npos, total = std::string::npos;
  char piece[65536];
  while (total == std::string::npos || in.size() < total) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    in.append(piece, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length: ");
      if (at == std::string::npos) break;
      total = head_end + 4 + std::stoul(head.substr(at + 18));
      auto type = head.find("\r\ncontent-type: ");
      if (type != std::string::npos)
        reply.content_type = head.substr(type + 16, head.find("\r\n", type + 2) - type - 16);
    }
  }
  ::close(fd);
  if (total == std::string::npos || in.size() < total) return reply;
  reply.status = std::stoi(in.substr(9, 3));
  reply.body = in.substr(head_end + 4, total - head_end - 4);
  return reply;
}

inline std::string post(std::string_view headers, std::string_view body,
                 std::string_view line = "POST / HTTP/1.1") {
  std::string r(line);
  r += "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  r += headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace klov::test
