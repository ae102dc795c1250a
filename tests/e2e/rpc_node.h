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

#include "http_client.h"
#include "process.h"

namespace klov::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kBinary = KLOV_BINARY;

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
    return eventually_within(limit, done, 100ms);
  }
  // The wallet has read every block up to the tip: its history holds `rows` rows.
  bool wallet_rows(std::size_t rows) {
    return eventually([&] { return result("listtransactions", {1000}).size() == rows; });
  }

  // "stop", then the exit code (the node may have mined).
  std::optional<int> stop() {
    EXPECT_EQ(result("stop"), "Klov is stopping");
    return program_->wait_exit(kLowPriorityLimit);
  }

 private:
  std::uint16_t port_;
  std::filesystem::path folder_;
  std::optional<Program> program_;
  bool ready_ = false;
  std::string cookie_;
};

}  // namespace klov::test
