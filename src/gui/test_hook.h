// The window's test hook, in the test build only (KLOV_GUI_TEST): the widget tree of each
// frame, screenshots of the finished frame, and a local socket over which a test reads
// the tree and injects clicks, typed text and keys between frames.
//
// The protocol: one command a line, one reply a line.
//   tree                  the last frame's widgets as JSON
//   move X Y | click X Y  pointer events at window coordinates (points)
//   type HEX              the UTF-8 text (hex encoded) as typed characters, one by one
//   key NAME              a press and release: Escape, Enter, Tab, Backspace, Space, End,
//                         or Ctrl+ and a letter or one of those
//   sync                  "ok" once every event sent so far is handled and the window idles
//   screenshot PATH       "ok" once the next finished frame is written there as PNG
//   busy 0|1              sets GuiApp::busy
//   open NAME             GuiApp::open_dialog of a dialog without data ("Passphrase", ...)
//   open TransactionDetails I   the same with row I of the frame's history
//   post KIND [TEXT]      a worker result from another thread: passphrase_set, or error TEXT
//   settings G T P        sets generate, threads ("null" for none), phrase_seen; saves
//   frames N              draws N frames at once; their mean time in microseconds
// Errors reply "error: ..." .
#pragma once

#ifdef KLOV_GUI_TEST

#include <SDL.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/a11y.h"

namespace klov {

class GuiApp;

// Takes "-testsocket=PATH" out of the program's arguments and remembers the path.
void take_test_socket_option(std::vector<std::string>& args);

// The widget tree: reports go to the frame being drawn.
void begin_widget_tree();
std::vector<WidgetReport> end_widget_tree();
// Wipes the texts of the reports, then empties the list.
void wipe_widget_tree(std::vector<WidgetReport>& widgets);
// What a frame showed, as the socket sends it.
struct FrameRecord {
  std::vector<WidgetReport> widgets;
  std::string dialog;  // the open dialog's name
  bool busy = false;
  std::string error;
  int width = 0, height = 0;  // the window's inner size, points
  std::uint64_t frame = 0;
};
FrameRecord record_frame(std::vector<WidgetReport> widgets, const GuiApp& app, std::uint64_t frame);
// The caller wipes the text once it is sent (it holds the labels).
std::string frame_json(const FrameRecord& record);

// The finished frame (the bound framebuffer, w x h pixels) as a PNG file; false on failure.
bool write_frame_png(const std::string& path, int w, int h);

class TestHook {
 public:
  // Listens on the socket named on the command line; none when no socket was named.
  static std::unique_ptr<TestHook> start(SDL_Window* window, Uint32 wake_type, Sint32 wake_code);
  ~TestHook();

  // The shell: a wake event of the hook arrived; runs the waiting command.
  void handle_wake(GuiApp& app, const std::function<void()>& draw_frame);
  void frame_begin();
  // After the frame was laid out: its widget tree.
  void frame_laid_out(GuiApp& app);
  // A screenshot waits: the next frame must be drawn even when it looks like the last.
  bool wants_drawing() const { return screenshot_path_.has_value(); }
  // After the frame was rendered, before it is shown.
  void frame_rendered(int w, int h);
  // The loop is about to wait for events.
  void idle();

 private:
  TestHook(SDL_Window* window, Uint32 wake_type, Sint32 wake_code, int listen_fd, std::string path);
  void serve();
  // The socket thread: hands one command to the main thread and waits for its reply.
  std::string submit(std::string line);
  void reply(std::string text);
  void run_command(GuiApp& app, const std::string& line, const std::function<void()>& draw_frame);
  void push(SDL_Event e);

  SDL_Window* window_;
  Uint32 wake_type_;
  Sint32 wake_code_;
  int listen_fd_;
  std::string path_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> command_;  // guarded by mutex_
  std::optional<std::string> reply_;    // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  int client_fd_ = -1;                  // guarded by mutex_

  // Main thread only.
  FrameRecord last_;
  std::uint64_t frame_ = 0;
  bool sync_waiting_ = false;
  std::optional<std::string> screenshot_path_;
};

}  // namespace klov

#endif
