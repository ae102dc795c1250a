// The test build of the program (klov_test_window) on a fresh regtest folder under the
// test display, for every window test: started with the RPC on a free port and its test
// socket, the node driven over the RPC, the window through the socket and the window
// system, screenshots read back as pixels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/png_image.h"
#include "http_client.h"
#include "process.h"
#include "window_client.h"
#include "x11_window.h"

namespace klov::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kTestWindow = KLOV_TEST_WINDOW;

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Shot {
  RgbaImage image;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
  }
  // The pixels of the rectangle, row by row, to compare two screenshots.
  std::vector<Rgb> region(const Rect& r) const {
    std::vector<Rgb> out;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); ++y)
      for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w); ++x) out.push_back(at(x, y));
    return out;
  }
  // Rows of the rectangle holding a pixel of that colour (within `slack` of each part).
  int rows_with(const Rect& r, Rgb c, int slack = 0) const {
    int rows = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); ++y)
      for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w); ++x) {
        const Rgb p = at(x, y);
        if (std::abs(p.r - c.r) <= slack && std::abs(p.g - c.g) <= slack &&
            std::abs(p.b - c.b) <= slack) {
          ++rows;
          break;
        }
      }
    return rows;
  }
  // Rows of the rectangle with anything but black, and the brightest channel in it.
  std::pair<int, int> ink(const Rect& r) const {
    int rows = 0, brightest = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); ++y) {
      bool any = false;
      for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w); ++x) {
        const Rgb p = at(x, y);
        brightest = std::max({brightest, p.r, p.g, p.b});
        any = any || p != Rgb{0, 0, 0};
      }
      rows += any;
    }
    return {rows, brightest};
  }
};

// An X server of the test's own, for real input: on the shared test display other tests'
// windows open at the same place and take the pointer and the keyboard. The server picks
// a free display number itself and writes it to its output once it listens.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::filesystem::path& work)
      : server_("/usr/bin/Xvfb",
                {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, work) {
    if (server_.wait_for([&] { return server_.out().ends_with('\n'); }, 10s)) {
      const std::string number = server_.out();
      name_ = ":" + number.substr(0, number.size() - 1);
    }
  }
  // Ended by a signal it handles, so that it removes its socket and lock file.
  ~PrivateDisplay() {
    server_.signal(SIGTERM);
    server_.wait_exit(10s);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  Program server_;
  std::string name_;
};

class WindowProgram : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "data" / "regtest"; }

  // The program with the RPC on a free port and its test socket, and any further
  // options; ready once both answer.
  void start(const std::vector<std::string>& options = {}, const std::string& display = "") {
    port = free_port();
    std::vector<std::string> env = {"APPDATA"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    socket = dir.path() / "window.sock";
    std::vector<std::string> args = {"-regtest", "-server",
                                     "-rpcport=" + std::to_string(port),
                                     "-datadir=" + (dir.path() / "data").string(),
                                     "-testsocket=" + socket.string()};
    args.insert(args.end(), options.begin(), options.end());
    // Without a port of its own the program listens on none.
    if (std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("-port="); }))
      args.push_back("-nolisten");
    program.emplace(kTestWindow, args, dir.path(), env);
    ASSERT_TRUE(program->wait_for(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(folder() / ".cookie", ec) == 64 && !ec;
        },
        60s))
        << program->err();
    cookie = read_text_file((folder() / ".cookie").string());
    window.emplace(socket);
    window->sync();
  }
  json rpc(std::string_view method, const json& params = json::array()) {
    json body = {{"method", std::string(method)}, {"params", params}};
    auto reply =
        http_exchange(port, post("Authorization: Bearer " + cookie + "\r\n", body.dump()));
    EXPECT_EQ(reply.status, 200) << method;
    return json::parse(reply.body, nullptr, false);
  }
  std::optional<Window> x_window(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto w = x11.find(program->pid())) return w;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The window's inner size, through the window system; true once the frames have it.
  bool resize(Window w, int width, int height) {
    const std::string cmd = "xdotool windowsize --sync " + std::to_string(w) + " " +
                            std::to_string(width) + " " + std::to_string(height);
    if (std::system(cmd.c_str()) != 0) return false;
    return eventually([&] { return window->tree()["width"] == width && window->tree()["height"] == height; },
                      5s);
  }
  // Runs check(width, height) at the window's opening size, then at its least size.
  template <class F>
  void at_both_sizes(F&& check) {
    const auto w = x_window();
    ASSERT_TRUE(w);
    for (auto [width, height] : {std::pair{900, 620}, std::pair{720, 440}}) {
      SCOPED_TRACE(width);
      if (width != 900) {
        ASSERT_TRUE(resize(*w, width, height));
      }
      check(width, height);
    }
  }
  // "stop" over the RPC; the program must end with 0.
  void stop() {
    if (!program || stopped) return;
    window.reset();
    rpc("stop");
    EXPECT_EQ(program->wait_exit(60s), 0) << program->err();
    stopped = true;
  }
  void TearDown() override { stop(); }
  // Whether the condition holds within the limit, looked at every 20 ms.
  template <class F>
  bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    return eventually_within(limit, done, 20ms);
  }
  Shot screenshot(const std::string& name) {
    const auto path = dir.path() / name;
    window->screenshot(path);
    std::ifstream in(path, std::ios::binary);
    const Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = decode_png(png);
    EXPECT_TRUE(image) << name;
    return {image ? std::move(*image) : RgbaImage{}};
  }
  TempDir dir;
  std::uint16_t port = 0;
  std::filesystem::path socket;
  std::string cookie;
  std::optional<Program> program;
  std::optional<WindowClient> window;
  X11Window x11;
  bool stopped = false;
};


}  // namespace klov::test
