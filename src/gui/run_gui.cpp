#include "gui/run_gui.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <span>

#include "gui/png_image.h"

namespace klov {
namespace assets {
extern const std::span<const std::uint8_t> coin_png;
}

namespace {

constexpr int kWidth = 900, kHeight = 620, kMinWidth = 720, kMinHeight = 440;
// The stop flag is looked at least this often, also while no event arrives.
constexpr int kWaitMs = 100;

std::expected<void, std::string> shell_error() {
  return std::unexpected(std::string("Cannot open a window: ") + SDL_GetError());
}

// The window shell: a window with its icon and an OpenGL context, run until closed.
std::expected<void, std::string> run_window(Node& node, const RgbaImage& icon) {
  // Only drivers that show a window to someone: without a display SDL would otherwise
  // fall back to its offscreen driver and the program would run unseen. SDL_VIDEODRIVER
  // in the environment still takes precedence.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland,KMSDRM");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return shell_error();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_Window* window = SDL_CreateWindow(
      window_title(node.params).c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth,
      kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) {
    auto error = shell_error();
    SDL_Quit();
    return error;
  }
  SDL_SetWindowMinimumSize(window, kMinWidth, kMinHeight);
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<std::uint8_t*>(icon.pixels.data()), icon.width, icon.height, 32, icon.width * 4,
      SDL_PIXELFORMAT_RGBA32);
  if (surface) {
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    auto error = shell_error();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return error;
  }
  SDL_GL_SetSwapInterval(1);

  bool open = true;
  while (open && !node.stop) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, kWaitMs)) {
      do {
        if (event.type == SDL_QUIT) open = false;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)
          open = false;
      } while (SDL_PollEvent(&event));
    }
    int w, h;
    SDL_GL_GetDrawableSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.96f, 0.95f, 0.93f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window);
  }
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return {};
}

}  // namespace

std::string window_title(const Params& params) {
  return params.name == "main" ? "Klov" : "Klov [" + params.name + "]";
}

std::expected<void, std::string> run_gui(NodeHandle node) {
  auto icon = decode_png(assets::coin_png);
  if (!icon) return std::unexpected(icon.error());
  auto shown = run_window(*node, *icon);
  node->shutdown();
  return shown;
}

}  // namespace klov
