#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/scroll_area.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

// The dialog's margin (the frame's) and the least gap between its outline and the
// window's edge.
constexpr float kDialogMargin = 24.0f;
constexpr float kWindowGap = 8.0f;
// However short the window, this much of the contents shows.
constexpr float kLeastContents = 60.0f;

// The open dialog's scrolled part while it is drawn, and where it ended; main thread only.
std::optional<ScrollArea> g_contents;
float g_contents_bottom = 0.0f;

}  // namespace

std::string_view dialog_name(const Dialog& dialog) {
  static constexpr std::array<std::string_view, std::variant_size_v<Dialog::Value>> kNames = {
      "None",       "Send",        "Review",  "Sent",      "AddressBook",
      "Options",    "Connections", "About",   "TransactionDetails",
      "RecoveryWarning", "RecoveryWords", "Passphrase", "Restore", "Notice"};
  return kNames[dialog.value.index()];
}

void dialog_window(GuiApp& app, Dialog& dialog, DialogRequests& requests) {
  if (dialog.is_none()) return;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID buttons_id = ImGui::GetID("##dialog_buttons_height");
  const float buttons = storage->GetFloat(buttons_id, 0.0f);
  // What the window leaves for the contents once the margins, the outline, the gaps and
  // the closing buttons of the last frame are taken off; the contents scroll beyond it,
  // so that the buttons stay in view at any window size.
  const float window = ImGui::GetMainViewport()->Size.y;
  const float room = window - 2 * (kDialogMargin + kOutlineWidth + kWindowGap) - buttons;

  ImGui::PushID(dialog_name(dialog).data());
  g_contents.emplace("##dialog_contents", std::max(kLeastContents, room));
  std::visit(
      [&](auto& d) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, Dialog::None>)
          dialog_body(app, d, requests);
      },
      dialog.value);
  end_dialog_contents();  // for a branch without buttons
  ImGui::PopID();

  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float drawn = w->DC.CursorMaxPos.y - g_contents_bottom;
  bool changed = drawn != buttons;
  if (changed) storage->SetFloat(buttons_id, drawn);
  // The toolkit sizes the dialog from what the frame before it drew: while its contents
  // or its size still follow a change, one more frame is needed. The contents count on
  // their own: the scrolled part takes a new height a frame after its own contents did,
  // and only the frame after that sizes the window to it.
  const float contents = w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
  for (const auto& [name, value] : {std::pair{"##dialog_height", w->Size.y},
                                    std::pair{"##dialog_contents_height", contents}}) {
    const ImGuiID id = ImGui::GetID(name);
    if (storage->GetFloat(id, -1.0f) != value) {
      storage->SetFloat(id, value);
      changed = true;
    }
  }
  if ((take_scroll_area_change() || changed) && app.window)
    app.window->request_repaint_after(std::chrono::milliseconds(0));
}

void end_dialog_contents() {
  if (!g_contents) return;
  g_contents.reset();
  g_contents_bottom = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y;
  space(6.0f);
}

}  // namespace klov
