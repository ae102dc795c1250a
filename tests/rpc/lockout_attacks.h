// Clients that try to lock every other client out of an RPC server that runs on one
// thread, for the server's tests and the real program's: connections that fill the
// table with next to nothing, an endless stream of blank lines, a body that crawls, a
// long reply that is never read. Each attack runs from its start until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace klov::test {

// A loopback connection through the system's sockets, sharing nothing with the server's
// own socket code.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }  // -1 when the connection failed

  // False once the server has closed the connection (or it never opened).
  bool send(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

 private:
  int fd_ = -1;
};

enum class LockoutAttack {
  OneByteEach,
  HalfAHeadEach,
  EndlessBlankLines,
  CrawlingBody,
  UnreadReply,
};

inline const char* lockout_attack_name(LockoutAttack a) {
  switch (a) {
    case LockoutAttack::OneByteEach: return "31 connections of one byte each";
    case LockoutAttack::HalfAHeadEach: return "31 connections of half a head each";
    case LockoutAttack::EndlessBlankLines: return "4 connections of endless blank lines";
    case LockoutAttack::CrawlingBody: return "an authorized body of a byte every 100 ms";
    case LockoutAttack::UnreadReply: return "an authorized long reply never read";
  }
  return "";
}

class Lockout {
 public:
  // `auth` is the whole authorization header line; `long_call` a request body whose
  // reply is long (for UnreadReply). The table attacks leave one place for the client.
  // The attacks of threads begin soon after: give them a moment.
  Lockout(LockoutAttack attack, std::uint16_t port, const std::string& auth,
          const std::string& long_call = {}) {
    switch (attack) {
      case LockoutAttack::OneByteEach:
      case LockoutAttack::HalfAHeadEach:
        for (int i = 0; i < 31; ++i) {
          held_.push_back(std::make_unique<RawConnection>(port));
          const bool one_byte = attack == LockoutAttack::OneByteEach;
          held_.back()->send(one_byte ? "P" : "POST / HTTP/1.1\r\nContent-Le");
        }
        break;
      case LockoutAttack::EndlessBlankLines:
        for (int i = 0; i < 4; ++i)
          keep_running([this, port] {
            RawConnection c(port);
            const std::string blanks(4096, '\n');
            while (!halt_ && c.send(blanks)) {
            }
          });
        break;
      case LockoutAttack::CrawlingBody:
        keep_running([this, port, auth] {
          RawConnection c(port);
          c.send("POST / HTTP/1.1\r\n" + auth + "Content-Length: 1000\r\n\r\n");
          while (!halt_ && c.send(" ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        break;
      case LockoutAttack::UnreadReply: {
        // The call 512 times over on one connection, so that the replies fill every buffer
        // on the way even when one alone would fit.
        std::string calls;
        for (int i = 0; i < 512; ++i)
          calls += "POST / HTTP/1.1\r\n" + auth + "Content-Length: " +
                   std::to_string(long_call.size()) + "\r\n\r\n" + long_call;
        threads_.emplace_back([this, port, calls] {
          RawConnection c(port);
          c.send(calls);
          while (!halt_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        break;
      }
    }
  }
  ~Lockout() {
    halt_ = true;
    for (auto& t : threads_) t.join();
  }
  Lockout(const Lockout&) = delete;
  Lockout& operator=(const Lockout&) = delete;

 private:
  // fn runs again and again on a thread of its own until the attack ends.
  void keep_running(std::function<void()> fn) {
    threads_.emplace_back([this, fn] {
      while (!halt_) fn();
    });
  }

  std::atomic<bool> halt_{false};
  std::vector<std::unique_ptr<RawConnection>> held_;
  std::vector<std::thread> threads_;
};

}  // namespace klov::test
