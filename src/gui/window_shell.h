// The window shell: one native window with an OpenGL 3 context, the toolkit on it, and
// the event-driven loop that draws a frame only after input, a repaint request of another
// thread, or a frame's own request for a later frame. An idle window sleeps.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_app.h"
#include "gui/png_image.h"
#include "gui/sdl_input.h"

namespace klov {

class TestHook;

struct ShellOptions {
  std::string title;
  int width = 900, height = 620;          // inner size at opening, points
  int min_width = 720, min_height = 440;  // least inner size
  const RgbaImage* icon = nullptr;
};

class WindowShell {
 public:
  // The window, its context and the toolkit; the window shell's error text on failure.
  // Only one shell exists at a time, on the main thread.
  static std::expected<std::unique_ptr<WindowShell>, std::string> open(const ShellOptions& options);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  CreationContext creation_context();
  // Frames until the window is closed: by the user, or by the close command.
  void run(GuiApp& app);
  // One frame laid out; drawn and shown unless the screen already shows exactly it.
  void draw_frame(GuiApp& app);
  // The next frame is drawn even when it looks like the one shown.
  void redraw_next() { must_draw_ = true; }
  SDL_Window* sdl_window() const { return window_; }

 private:
  WindowShell() = default;
  // One event; the frames it asks for. Clears `open` when the window is to close.
  int dispatch(GuiApp& app, SDL_Event& event, bool& open);

  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  Uint32 wake_event_ = 0;
  bool sdl_started_ = false, toolkit_started_ = false, renderer_started_ = false;
  std::shared_ptr<WindowSignal> signal_ = std::make_shared<WindowSignal>();
  std::unique_ptr<SdlInput> input_;
  std::vector<unsigned> textures_;
  std::uint64_t shown_look_ = 0;  // the fingerprint of the frame on the screen
  bool must_draw_ = true;
#ifdef KLOV_GUI_TEST
  std::unique_ptr<TestHook> hook_;
#endif
};

// Opens the shell, builds the application with create_app, runs it until the window
// closes and tears everything down, the application first.
std::expected<void, std::string> run_window_shell(
    const ShellOptions& options,
    const std::function<std::unique_ptr<GuiApp>(const CreationContext&)>& create_app);

}  // namespace klov
