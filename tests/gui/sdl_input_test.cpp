// The window system's events as the toolkit sees them, frame by frame, fed the way the
// window's loop feeds them: a held-back event opens the next frame.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include <imgui.h>

#include "gui/sdl_input.h"

namespace klov {
namespace {

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

SDL_Event button(bool down, int x, int y) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event leave() {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_LEAVE;
  return e;
}

// A toolkit frame with one button at (20, 20), 100 x 40, fed by SdlInput.
class Frames {
 public:
  Frames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400, 300);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int w, h;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    input_.emplace(nullptr);
    frame();  // the toolkit finds the window under the pointer among the last frame's
  }
  ~Frames() {
    input_.reset();
    ImGui::DestroyContext();
  }
  // Runs frames until every event was taken; the button's clicks.
  int run(std::deque<SDL_Event> events) {
    int clicks = 0;
    std::optional<SDL_Event> held;
    while (held || !events.empty()) {
      if (held) input_->handle(*std::exchange(held, std::nullopt));
      while (!events.empty()) {
        const SDL_Event e = events.front();
        events.pop_front();
        if (input_->holds_back(e)) {
          held = e;
          break;
        }
        input_->handle(e);
      }
      clicks += frame();
    }
    return clicks + frame();
  }

 private:
  bool frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    const bool clicked = ImGui::Button("B", ImVec2(100, 40));
    ImGui::End();
    ImGui::Render();
    input_->frame_done();
    return clicked;
  }
  std::optional<SdlInput> input_;
};

TEST(SdlInput, AClickCountsWhateverThePointerDoesRightAfterIt) {
  const struct {
    const char* name;
    std::deque<SDL_Event> events;
    int clicks;
  } cases[] = {
      {"alone", {motion(50, 30), button(true, 50, 30), button(false, 50, 30)}, 1},
      {"then the pointer leaves",
       {motion(50, 30), button(true, 50, 30), button(false, 50, 30), leave()}, 1},
      {"then a move off the button",
       {motion(50, 30), button(true, 50, 30), button(false, 50, 30), motion(300, 250)}, 1},
      {"a press that moved off before its release",
       {motion(50, 30), button(true, 50, 30), motion(300, 250), button(false, 300, 250)}, 0},
      {"two clicks",
       {button(true, 50, 30), button(false, 50, 30), button(true, 60, 40), button(false, 60, 40)},
       2},
      {"a click elsewhere", {button(true, 300, 250), button(false, 300, 250), leave()}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames frames;
    EXPECT_EQ(frames.run(c.events), c.clicks);
  }
}

}  // namespace
}  // namespace klov
