// A regtest klov program with -server, run as a child process, and the test's own
// JSON-RPC client for it, written against the system's sockets (it shares nothing with
// the server's code).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace klov::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kBinary = KLOV_BINARY;

// A port nobody listens on now: the system's pick for a socket bound to port 0.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string content_type;
  std::string body;
};

// Sends the bytes on a new connection and reads one reply, framed by its Content-Length.
// Commands may take seconds (key derivation, mining), so the wait is long.
inline HttpReply http_exchange(std::uint16_t port, std::string_view request) {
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
    if (::poll(&p, 1, 120'000) <= 0) break;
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

// Whether every object in the value lists its keys in ascending byte order.
inline bool keys_in_byte_order(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* last = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (last && !(*last < it.key())) return false;
      last = &it.key();
      if (!keys_in_byte_order(it.value())) return false;
    }
  }
  if (v.is_array())
    for (const auto& e : v)
      if (!keys_in_byte_order(e)) return false;
  return true;
}

// A regtest klov with -server on a port of its own, talked to through the cookie.
class RpcNode {
 public:
  // Starts the program; `datadir` empty runs it on the default data folder of `work`.
  // `network` holds the options of its peer-to-peer side.
  RpcNode(const std::filesystem::path& work, const std::filesystem::path& datadir,
          const std::vector<std::string>& network = {"-nolisten"})
      : port_(free_port()), folder_((datadir.empty() ? work / "klov-data" : datadir) / "regtest") {
    std::vector<std::string> args = {"-regtest", "-server", "-rpcport=" + std::to_string(port_)};
    args.insert(args.end(), network.begin(), network.end());
    if (!datadir.empty()) args.push_back("-datadir=" + datadir.string());
    std::error_code ec;
    std::filesystem::remove(folder_ / ".cookie", ec);
    program_.emplace(kBinary, args, work, std::vector<std::string>{"APPDATA"});
    ready_ = program_->wait_for(
        [&] {
          std::error_code e;
          return std::filesystem::file_size(folder_ / ".cookie", e) == 64 && !e;
        },
        60s);
    if (ready_) cookie_ = test::read_text_file((folder_ / ".cookie").string());
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  const std::filesystem::path& folder() const { return folder_; }
  Program& program() { return *program_; }
  std::string auth() const { return "Authorization: Bearer " + cookie_ + "\r\n"; }

  // The whole reply object of a call; the status must be 200, the body one JSON object
  // of "error" and "result" in that order with keys in byte order throughout.
  json call(std::string_view method, const json& params = json::array()) {
    json body = json::object();
    body["method"] = std::string(method);
    body["params"] = params;
    return call_body(body.dump());
  }
  json call_body(std::string_view body) {
    HttpReply r = http_exchange(port_, post(auth(), body));
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.content_type, "application/json");
    auto ordered = nlohmann::ordered_json::parse(r.body, nullptr, false);
    if (ordered.is_discarded() || !ordered.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return json::object();
    }
    EXPECT_TRUE(keys_in_byte_order(ordered)) << r.body;
    EXPECT_EQ(ordered.size(), 2u) << r.body;
    EXPECT_EQ(ordered.begin().key(), "error") << r.body;
    json j = json::parse(r.body);
    EXPECT_TRUE(j["error"].is_null() || j["result"].is_null()) << r.body;
    return j;
  }
  // The result of a call that must succeed.
  json result(std::string_view method, const json& params = json::array()) {
    json j = call(method, params);
    EXPECT_TRUE(j["error"].is_null()) << method << " " << params.dump() << ": " << j["error"];
    return j["result"];
  }
  // The error text of a call that must fail.
  std::string error(std::string_view method, const json& params = json::array()) {
    json j = call(method, params);
    EXPECT_TRUE(j["result"].is_null()) << method << " " << params.dump() << ": " << j["result"];
    return j["error"].is_string() ? j["error"].get<std::string>() : "<no error>";
  }

  // Asks until the condition holds (the wallet follows the chain on a thread of its own);
  // false when it never did.
  template <class F>
  bool eventually(F&& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The wallet has read every block up to the tip: its history holds `rows` rows.
  bool wallet_rows(std::size_t rows) {
    return eventually([&] { return result("listtransactions", {1000}).size() == rows; });
  }

  // "stop", then the exit code.
  std::optional<int> stop() {
    EXPECT_EQ(result("stop"), "Klov is stopping");
    return program_->wait_exit(60s);
  }

 private:
  std::uint16_t port_;
  std::filesystem::path folder_;
  std::optional<Program> program_;
  bool ready_ = false;
  std::string cookie_;
};

}  // namespace klov::test
