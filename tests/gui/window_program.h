// The window tests' program: the test build (klov_test_window) on a fresh regtest folder
// with its RPC on a free port and its test socket, the node driven over the RPC and the
// window through the socket; screenshots read back as pixels; a scan of the program's
// memory for what must not be left in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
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

// One RPC call with the cookie; the reply's JSON (discarded when it does not parse).
inline json rpc_call(std::uint16_t port, const std::string& cookie, std::string_view method,
                     const json& params = json::array()) {
  json body = {{"method", std::string(method)}, {"params", params}};
  auto reply = http_exchange(port, post("Authorization: Bearer " + cookie + "\r\n", body.dump()));
  EXPECT_EQ(reply.status, 200) << method;
  return json::parse(reply.body, nullptr, false);
}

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

class WindowProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "data" / "regtest"; }

  // The program with the RPC on a free port and its test socket; ready once both answer.
  void start(const std::string& display = "") {
    port = test::free_port();
    std::vector<std::string> env = {"APPDATA"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    socket = dir.path() / "window.sock";
    program.emplace(kTestWindow,
                    std::vector<std::string>{"-regtest", "-server", "-nolisten",
                                             "-rpcport=" + std::to_string(port),
                                             "-datadir=" + (dir.path() / "data").string(),
                                             "-testsocket=" + socket.string()},
                    dir.path(), env);
    ASSERT_TRUE(program->wait_for(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(folder() / ".cookie", ec) == 64 && !ec;
        },
        60s))
        << program->err();
    cookie = test::read_text_file((folder() / ".cookie").string());
    window.emplace(socket);
    window->sync();
  }
  json rpc(std::string_view method, const json& params = json::array()) {
    return rpc_call(port, cookie, method, params);
  }
  std::optional<Window> x_window(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto w = x11.find(program->pid())) return w;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The window's inner size through the window system; once the frame has it.
  void resize(int width, int height) {
    auto w = x_window();
    ASSERT_TRUE(w);
    const std::string cmd = "xdotool windowsize --sync " + std::to_string(*w) + " " +
                            std::to_string(width) + " " + std::to_string(height);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int i = 0; i < 100 && window->tree()["width"] != width; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(window->tree()["width"], width);
    ASSERT_EQ(window->tree()["height"], height);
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

// Which of the needles some readable and writable mapping of the process holds (the
// heap, the stacks, the libraries' data; not the files' text), in one pass.
inline std::vector<bool> memory_holding(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<bool> found(needles.size(), false);
  std::size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  EXPECT_GE(mem, 0);
  constexpr std::uint64_t kChunk = 1 << 20;
  std::string chunk;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, name;
    in >> range >> perms >> offset >> dev >> inode >> name;
    if (perms[0] != 'r' || perms[1] != 'w' || name == "[vvar]" || name == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    for (std::uint64_t at = lo; at < hi; at += kChunk) {
      // Each chunk overlaps the next by the longest needle, so none falls between two.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(hi - at, kChunk + longest));
      chunk.resize(n);
      const ssize_t got = ::pread(mem, chunk.data(), n, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i)
        if (!found[i] && view.find(needles[i]) != std::string_view::npos) found[i] = true;
    }
  }
  ::close(mem);
  return found;
}

inline bool memory_holds(pid_t pid, const std::string& needle) {
  return memory_holding(pid, {needle})[0];
}

inline std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace klov::test
