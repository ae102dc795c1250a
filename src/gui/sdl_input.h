// The window system's events as the toolkit's input: pointer, buttons, wheel, keys, typed
// text, clipboard and the pointer's shape. Our own rather than the toolkit's backend, so
// that the pointer is where the last motion event put it (injected events included) and
// an event-driven loop decides when frames are drawn. A paste is read past the toolkit
// (x11_clipboard.h) and its text dropped, wiped, once the frame that took it ends.
#pragma once

#include <SDL.h>
#include <imgui.h>

#include <array>
#include <bitset>
#include <cstdint>

namespace klov {

class SdlInput {
 public:
  explicit SdlInput(SDL_Window* window);
  ~SdlInput();
  SdlInput(const SdlInput&) = delete;
  SdlInput& operator=(const SdlInput&) = delete;

  // Feeds one event to the toolkit; false when it was no input.
  bool handle(const SDL_Event& event);
  // Whether the event must wait for the next frame: a key released that was pressed since
  // the last frame (the toolkit would never see the press), and after a button went down
  // or up, any further move or button (the toolkit would see the change elsewhere).
  bool holds_back(const SDL_Event& event) const;
  // Before the toolkit's NewFrame: display size and scale, time step, pointer shape.
  void new_frame();
  // After a frame was drawn.
  void frame_done();

 private:
  SDL_Window* window_;
  std::uint64_t last_time_ = 0;
  std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
  ImGuiMouseCursor shown_cursor_ = ImGuiMouseCursor_Arrow;
  std::bitset<512> pressed_keys_;
  bool button_changed_ = false;  // since the last frame
};

}  // namespace klov
