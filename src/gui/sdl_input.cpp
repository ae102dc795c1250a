/*
 * Writes SDL's events into the toolkit's input state and serves its clipboard calls. For each
 * event holds_back() has to be asked before handle(), because handle() records the very key
 * presses and button changes that holds_back() tests. new_frame() goes before the toolkit's frame
 * and frame_done() after it, which clears those records so that held events can go through. A
 * paste lives in g_pasted from the toolkit's clipboard call until frame_done() or the destructor.
 */
#include "gui/sdl_input.h"

#include <cfloat>
#include <cstring>

#include "gui/secret_text.h"
#include "gui/x11_clipboard.h"

#include <SDL_syswm.h>  // last: it brings the X headers' macros

namespace klov {
namespace {

// The text of the last paste, until the toolkit has copied it into the field, which it
// does within the frame; main thread only. It may be a secret.
SecretText g_pasted;

// Zero means that there is no X11 window to ask, and get_clipboard() then takes SDL's clipboard.
std::uint32_t x11_window_of(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version to learn which layout of the structure the caller was built with, so it
  // is set before the call.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<std::uint32_t>(info.info.x11.window);
}

// The clipboard as the toolkit reads it: its copy is wiped, the window system's are not.
SecretText toolkit_clipboard() {
  // SDL returns an allocated string that the caller must free; it is overwritten first, as freeing
  // alone leaves the text in memory.
  char* text = SDL_GetClipboardText();
  if (!text) return {};
  SecretText copy(text);
  wipe_memory(text, std::strlen(text));
  SDL_free(text);
  return copy;
}

// The toolkit receives a bare pointer and frees nothing, so the text must outlive this call and is
// kept in g_pasted. An empty paste gives "" rather than null, through view().
const char* get_clipboard(void* user) {
  std::optional<SecretText> text;
  if (const std::uint32_t x11 = x11_window_of(static_cast<SDL_Window*>(user)))
    text = read_x11_clipboard(x11);
  g_pasted = text ? std::move(*text) : toolkit_clipboard();
  return g_pasted.view().data();
}

void set_clipboard(void*, const char* text) { SDL_SetClipboardText(text); }

// The toolkit counts left, right, middle as 0, 1, 2, whereas SDL numbers the middle button before
// the right. For other buttons -1 makes handle() ignore the event and holds_back() let it pass.
int button_index(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

// All four flags are set afresh from the event's mask, so a modifier whose release was missed is
// put right by the next key event.
void set_modifiers(ImGuiIO& io, Uint16 mod) {
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

}  // namespace

SdlInput::SdlInput(SDL_Window* window) : window_(window) {
  ImGuiIO& io = ImGui::GetIO();
  io.BackendPlatformName = "klov_sdl";
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  const std::pair<ImGuiKey_, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},         {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},   {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},     {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},   {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},             {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},             {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},             {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  // KeyMap holds the index into KeysDown at which the toolkit looks for a key. handle() fills
  // KeysDown by scancode, so these entries have to be scancodes too.
  for (const auto& [key, code] : keys) io.KeyMap[key] = code;
  io.SetClipboardTextFn = set_clipboard;
  io.GetClipboardTextFn = get_clipboard;
  io.ClipboardUserData = window;
  const std::pair<ImGuiMouseCursor_, SDL_SystemCursor> shapes[] = {
      {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},
      {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
      {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL},
      {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
      {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},
      {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
      {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE},
      {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
      {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
  };
  // Creating a shape can fail and leave a null entry; the destructor and frame_done() both skip
  // those.
  for (const auto& [shape, system] : shapes) cursors_[shape] = SDL_CreateSystemCursor(system);
}

SdlInput::~SdlInput() {
  for (SDL_Cursor* c : cursors_)
    if (c) SDL_FreeCursor(c);
  // Drops a paste whose frame never reached frame_done().
  g_pasted = SecretText();
}

bool SdlInput::handle(const SDL_Event& e) {
  ImGuiIO& io = ImGui::GetIO();
  switch (e.type) {
    case SDL_MOUSEMOTION:
      io.MousePos = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int i = button_index(e.button.button);
      if (i < 0) return false;
      const bool down = e.type == SDL_MOUSEBUTTONDOWN;
      // The press carries its own position, so a click counts at the right place even when no
      // motion event came before it.
      io.MousePos = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      io.MouseDown[i] = down;
      button_changed_ = true;
      return true;
    }
    case SDL_MOUSEWHEEL:
      // Added up rather than assigned, because several wheel events can arrive before one frame:
      // two steps of 1 scroll by 2.
      io.MouseWheel += static_cast<float>(e.wheel.y);
      io.MouseWheelH += static_cast<float>(e.wheel.x);
      return true;
    case SDL_TEXTINPUT:
      io.AddInputCharactersUTF8(e.text.text);
      return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int code = e.key.keysym.scancode;
      // The bitset has 512 bits, and set() throws for a code beyond 511.
      if (code < 0 || code >= static_cast<int>(pressed_keys_.size())) return false;
      const bool down = e.type == SDL_KEYDOWN;
      io.KeysDown[code] = down;
      if (down) pressed_keys_.set(static_cast<std::size_t>(code));
      set_modifiers(io, e.key.keysym.mod);
      return true;
    }
    case SDL_WINDOWEVENT:
      // The toolkit takes this position to mean that there is no pointer.
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      // Keys released while another window has the focus send no event here and would otherwise
      // stay down.
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        for (bool& k : io.KeysDown) k = false;
        set_modifiers(io, 0);
      }
      return false;
    default:
      return false;
  }
}

bool SdlInput::holds_back(const SDL_Event& e) const {
  // The toolkit reads the pointer once a frame: a release followed by a move off the
  // button, or by the pointer leaving, within one frame would be a release elsewhere and
  // the click lost (another window opening under the pointer sends such a leave).
  if (button_changed_) {
    if (e.type == SDL_MOUSEMOTION) return true;
    // A press and its release arriving together are thus seen in two successive frames. Buttons
    // the toolkit does not know never set button_changed_ and need not wait.
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
      return button_index(e.button.button) >= 0;
    if (e.type == SDL_WINDOWEVENT) return e.window.event == SDL_WINDOWEVENT_LEAVE;
  }
  // Only a key that went down since the last frame waits; the release of one held for longer goes
  // through at once.
  if (e.type == SDL_KEYUP) {
    const int code = e.key.keysym.scancode;
    return code >= 0 && code < static_cast<int>(pressed_keys_.size()) &&
           pressed_keys_.test(static_cast<std::size_t>(code));
  }
  return false;
}

void SdlInput::new_frame() {
  ImGuiIO& io = ImGui::GetIO();
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
  // Drawable pixels per window unit: a window 800 wide with 1600 pixels gives 2. A window of no
  // size keeps the earlier scale, which avoids a division by zero.
  if (w > 0 && h > 0)
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(dw) / static_cast<float>(w),
                                        static_cast<float>(dh) / static_cast<float>(h));
  const std::uint64_t freq = SDL_GetPerformanceFrequency();
  const std::uint64_t now = SDL_GetPerformanceCounter();
  // The first frame has no earlier reading and is given a sixtieth of a second.
  io.DeltaTime = last_time_ ? static_cast<float>(double(now - last_time_) / double(freq))
                            : 1.0f / 60.0f;
  // The toolkit requires a time step above zero, and two readings of the counter may be equal.
  if (io.DeltaTime <= 0.0f) io.DeltaTime = 1e-4f;
  last_time_ = now;
}

void SdlInput::frame_done() {
  g_pasted = SecretText();  // the field has its copy
  pressed_keys_.reset();
  button_changed_ = false;
  const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
  // The toolkit's value for a hidden pointer is -1, which must not be used as an index.
  if (wanted != shown_cursor_ && wanted >= 0 && wanted < ImGuiMouseCursor_COUNT &&
      cursors_[wanted]) {
    SDL_SetCursor(cursors_[wanted]);
    shown_cursor_ = wanted;
  }
}

}  // namespace klov
