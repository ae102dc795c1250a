// The window tests' client of the test build's socket (see src/gui/test_hook.h): read
// the widget tree, click widgets found in it, type, press keys, take screenshots. For
// every window test, this and the later ones'.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace klov::test {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  int cx() const { return static_cast<int>(x + w / 2); }
  int cy() const { return static_cast<int>(y + h / 2); }
};

class WindowClient {
 public:
  // Connects once the program has made its socket; throws when it never does.
  explicit WindowClient(const std::filesystem::path& socket,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("no test socket at " + socket.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~WindowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;

  // One command and its reply line; "closed" once the window has gone.
  std::string command(std::string_view line) {
    std::string out(line);
    out += '\n';
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return "closed";
    for (;;) {
      const auto nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return reply;
      }
      char piece[65536];
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return "closed";
      in_.append(piece, static_cast<std::size_t>(n));
    }
  }
  // Commands that must answer "ok".
  void ok(std::string_view line) {
    const std::string reply = command(line);
    if (reply != "ok") throw std::runtime_error(std::string(line) + ": " + reply);
  }

  void sync() { ok("sync"); }
  // The settled window's last frame.
  nlohmann::json tree() {
    sync();
    return nlohmann::json::parse(command("tree"));
  }
  // The first widget of that role and label, or none.
  // While a dialog is open only its own widgets take input, so they are looked at first.
  std::optional<Rect> find(std::string_view role, std::string_view label) {
    const nlohmann::json t = tree();
    for (bool dialog_only : {true, false}) {
      bool inside = !dialog_only;
      for (const auto& w : t["widgets"]) {
        if (w["role"].get<std::string>() == "dialog") inside = true;
        if (inside && w["role"].get<std::string>() == role && w["label"].get<std::string>() == label)
          return Rect{w["rect"][0], w["rect"][1], w["rect"][2], w["rect"][3]};
      }
    }
    return std::nullopt;
  }
  void click(int x, int y) {
    ok("click " + std::to_string(x) + " " + std::to_string(y));
    sync();
  }
  void click(std::string_view role, std::string_view label) {
    // A dialog that grew lays itself out again in the frames after: what it pushed out of
    // view for a frame comes back.
    auto r = find(role, label);
    for (int i = 0; i < 50 && !r; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = find(role, label);
    }
    if (!r)
      throw std::runtime_error("no " + std::string(role) + " " + std::string(label) + " in " +
                               command("tree"));
    click(r->cx(), r->cy());
  }
  void type(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line = "type ";
    for (unsigned char c : text) {
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
    ok(line);
    sync();
  }
  void key(std::string_view name) {
    ok("key " + std::string(name));
    sync();
  }
  std::string dialog() { return tree()["dialog"]; }
  void screenshot(const std::filesystem::path& path) { ok("screenshot " + path.string()); }

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace klov::test
