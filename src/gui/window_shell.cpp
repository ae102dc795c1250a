#include "gui/window_shell.h"

#define GL_GLEXT_PROTOTYPES 1
#include <SDL_opengl.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "crypto/secret.h"
#include "gui/fonts.h"
#include "gui/wiping_allocator.h"
#ifdef KLOV_GUI_TEST
#include "gui/test_hook.h"
#endif

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;

// Codes of the shell's own event.
enum WakeCode : Sint32 { kRepaint = 0, kClose = 1, kHook = 2 };

// After input the toolkit settles within two frames (hover states, a popup placed from
// the size it took in the frame before).
constexpr int kFramesAfterInput = 2;

std::string sdl_error() { return SDL_GetError(); }

// What the frame would put on the screen: its vertices, indices, draw commands and size.
std::uint64_t draw_data_fingerprint(const ImDrawData& d) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&d.DisplaySize, sizeof d.DisplaySize);
  mix(&d.FramebufferScale, sizeof d.FramebufferScale);
  for (int i = 0; i < d.CmdListsCount; ++i) {
    const ImDrawList* list = d.CmdLists[i];
    mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : list->CmdBuffer) {
      // Hashed field by field, so padding bytes and the command's callback pointers stay out. A
      // texture counts by its id alone: new pixels under an old id leave the fingerprint as it
      // was, which is a case for redraw_next().
      mix(&c.ClipRect, sizeof c.ClipRect);
      mix(&c.TextureId, sizeof c.TextureId);
      mix(&c.VtxOffset, sizeof c.VtxOffset);
      mix(&c.IdxOffset, sizeof c.IdxOffset);
      mix(&c.ElemCount, sizeof c.ElemCount);
    }
  }
  return h;
}

}  // namespace

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::open(
    const ShellOptions& o) {
  // Owned from the start: an early return below destroys the half-built shell, and the destructor
  // undoes just the steps whose pointer or flag is set. The error text is copied before that
  // teardown runs.
  std::unique_ptr<WindowShell> s(new WindowShell());
  // Only drivers that show a window to someone: without a display SDL would otherwise
  // fall back to its offscreen driver and the program would run unseen. SDL_VIDEODRIVER
  // in the environment still takes precedence.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland,KMSDRM");
  SDL_SetHint(SDL_HINT_APP_NAME, o.title.c_str());
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::unexpected(sdl_error());
  s->sdl_started_ = true;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  s->window_ = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                o.width, o.height,
                                SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!s->window_) return std::unexpected(sdl_error());
  SDL_SetWindowMinimumSize(s->window_, o.min_width, o.min_height);
  if (o.icon) {
    // The surface borrows the pixels, so freeing it leaves the icon intact. The pitch is bytes per
    // row, four per pixel: 256 for an icon 64 pixels wide. A failure here costs just the icon.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(o.icon->pixels.data()), o.icon->width, o.icon->height, 32,
        o.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface) {
      SDL_SetWindowIcon(s->window_, surface);
      SDL_FreeSurface(surface);
    }
  }
  s->gl_ = SDL_GL_CreateContext(s->window_);
  if (!s->gl_) return std::unexpected(sdl_error());
  SDL_GL_MakeCurrent(s->window_, s->gl_);
  SDL_GL_SetSwapInterval(1);

  s->wake_event_ = SDL_RegisterEvents(1);
  if (s->wake_event_ == static_cast<Uint32>(-1)) return std::unexpected(sdl_error());
  const Uint32 type = s->wake_event_;
  // The poster runs on the requesting thread, where SDL_PushEvent is allowed. It captures the
  // event type by value and not the shell.
  s->signal_->attach([type](WindowSignal::Request r) {
    SDL_Event e{};
    e.type = type;
    e.user.code = r == WindowSignal::Request::Repaint ? kRepaint : kClose;
    SDL_PushEvent(&e);
  });

  // Before CreateContext, since the freeing function expects the size header its partner wrote; a
  // block from the default allocator has none.
  install_wiping_allocator();
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  s->toolkit_started_ = true;
  ImGuiIO& io = ImGui::GetIO();
  // The window keeps no state of its own between runs: settings.json is all.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  s->input_ = std::make_unique<SdlInput>(s->window_);
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return std::unexpected("OpenGL 3.3 is missing");
  s->renderer_started_ = true;
#ifdef KLOV_GUI_TEST
  s->hook_ = TestHook::start(s->window_, type, kHook);
#endif
  return s;
}

WindowShell::~WindowShell() {
  // Comes first: detach() waits for a post in progress, so no request pushes an event while SDL is
  // being shut down.
  signal_->detach();
#ifdef KLOV_GUI_TEST
  hook_.reset();
#endif
  if (!textures_.empty())
    glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
  if (renderer_started_) ImGui_ImplOpenGL3_Shutdown();
  input_.reset();
  if (toolkit_started_) ImGui::DestroyContext();
  if (gl_) SDL_GL_DeleteContext(gl_);
  if (window_) SDL_DestroyWindow(window_);
  if (sdl_started_) SDL_Quit();
}

// The texture function captures this shell and works on the current GL context, so call it on the
// window thread while the shell lives. The ids stay in textures_ for the destructor to delete; the
// caller frees nothing.
CreationContext WindowShell::creation_context() {
  return {signal_, [this](const RgbaImage& image) {
            GLuint id = 0;
            glGenTextures(1, &id);
            glBindTexture(GL_TEXTURE_2D, id);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, image.pixels.data());
            // The minifying filter reads the smaller levels; without them the texture would be
            // incomplete and sample as black.
            glGenerateMipmap(GL_TEXTURE_2D);
            textures_.push_back(id);
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
          }};
}

int WindowShell::dispatch(GuiApp& app, SDL_Event& e, bool& open) {
  int frames = 0;
  if (e.type == SDL_QUIT) {
    open = false;
  } else if (e.type == wake_event_) {
    if (e.user.code == kClose) open = false;
    else frames = 1;
#ifdef KLOV_GUI_TEST
    if (e.user.code == kHook && hook_) hook_->handle_wake(app, [&] { draw_frame(app); });
#endif
  } else if (e.type == SDL_WINDOWEVENT) {
    if (e.window.event == SDL_WINDOWEVENT_CLOSE) open = false;
    // Uncovered, resized or shown again: what the window shows must be drawn anew.
    if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
        e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESTORED)
      must_draw_ = true;
    input_->handle(e);
    frames = kFramesAfterInput;
  } else if (input_->handle(e)) {
    frames = kFramesAfterInput;
  }
  // After handle() has read it. The event is passed by reference, so the text is cleared in the
  // caller's variable.
  if (e.type == SDL_TEXTINPUT) wipe_memory(e.text.text, sizeof e.text.text);
  (void)app;
  return frames;
}

void WindowShell::run(GuiApp& app) {
  bool open = true;
  int owed = kFramesAfterInput;  // the first frames lay out the panels
  std::optional<SDL_Event> held;
  // A frame asked for a later frame at this time (none when has_deadline is false).
  Clock::time_point deadline{};
  bool has_deadline = false;
  while (open) {
    if (owed == 0 && !held) {
#ifdef KLOV_GUI_TEST
      if (hook_) hook_->idle();
#endif
      SDL_Event e;
      int got;
      if (has_deadline) {
        // Rounded up, so the wait does not end just short of the deadline: 0.4 ms left becomes 1
        // ms, where 0 would make the loop spin. A deadline already past gives 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        got = SDL_WaitEventTimeout(&e, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      } else {
        got = SDL_WaitEvent(&e);
      }
      if (got) owed = std::max(owed, dispatch(app, e, open));
      if (has_deadline && Clock::now() >= deadline) {
        owed = std::max(owed, 1);
        has_deadline = false;
      }
    }
    if (held) {
      SDL_Event e = *held;
      held.reset();
      owed = std::max(owed, dispatch(app, e, open));
    }
    for (SDL_Event e; open && SDL_PollEvent(&e);) {
      // An event held back goes in on the next pass, ahead of the later ones, which stay in SDL's
      // queue.
      if (input_->holds_back(e)) {
        held = e;
        break;
      }
      // The larger demand wins and demands are not added up: ten mouse moves in one batch still
      // owe 2 frames.
      owed = std::max(owed, dispatch(app, e, open));
    }
    if (!open) break;
    if (owed == 0) continue;
    draw_frame(app);
    --owed;
    // With one frame owed the count has just reached 0; the held event gets a frame all the same.
    if (held) owed = std::max(owed, 1);
    // Read after the frame, in which the app may have asked for another. The nearer time is kept:
    // with 500 ms pending, a request for 200 ms replaces it and one for 800 ms is ignored.
    if (auto asked = signal_->take_repaint_deadline()) {
      if (*asked <= Clock::now()) owed = std::max(owed, 1);
      else if (!has_deadline || *asked < deadline) {
        deadline = *asked;
        has_deadline = true;
      }
    }
  }
  if (held && held->type == SDL_TEXTINPUT) wipe_memory(held->text.text, sizeof held->text.text);
}

void WindowShell::draw_frame(GuiApp& app) {
  input_->new_frame();
  ImGui_ImplOpenGL3_NewFrame();
  app.before_new_frame();
  ImGui::NewFrame();
#ifdef KLOV_GUI_TEST
  if (hook_) hook_->frame_begin();
#endif
  app.update();
  ImGui::Render();
  // A text of this frame asked for a character the atlas lacked, and it drew as the
  // replacement mark: the frame is laid out again with the new atlas instead of shown.
  const bool fonts_rebuilt = rebuild_fonts_for_shown_text();
  if (fonts_rebuilt) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    must_draw_ = true;
    signal_->request_repaint_after(std::chrono::milliseconds(0));
  }
  bool must_draw = must_draw_;
#ifdef KLOV_GUI_TEST
  if (hook_) {
    hook_->frame_laid_out(app);
    must_draw = must_draw || hook_->wants_drawing();
  }
#endif
  // Most frames of an idle window (the refresher's) look exactly like the one shown:
  // those are not drawn again.
  const std::uint64_t look = draw_data_fingerprint(*ImGui::GetDrawData());
  if (!fonts_rebuilt && (must_draw || look != shown_look_)) {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 clear = GuiApp::clear_color();
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
#ifdef KLOV_GUI_TEST
    if (hook_) hook_->frame_rendered(w, h);
#endif
    SDL_GL_SwapWindow(window_);
    shown_look_ = look;
    must_draw_ = false;
  }
  // The toolkit empties its queue of typed characters each frame but keeps the memory.
  ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
  if (typed.Data) wipe_memory(typed.Data, static_cast<std::size_t>(typed.Capacity) * sizeof(ImWchar));
  input_->frame_done();
}

std::expected<void, std::string> run_window_shell(
    const ShellOptions& options,
    const std::function<std::unique_ptr<GuiApp>(const CreationContext&)>& create_app) {
  auto shell = WindowShell::open(options);
  if (!shell) return std::unexpected(shell.error());
  std::unique_ptr<GuiApp> app = create_app((*shell)->creation_context());
  (*shell)->run(*app);
  // Goes while the window, its context and its textures still exist; the shell follows when this
  // function returns.
  app.reset();
  return {};
}

}  // namespace klov
