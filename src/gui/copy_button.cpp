/*
 * Copies a text on click and remembers it with the time in app.last_copied, from which copy_label
 * picks the caption. The caption is chosen before the click is handled, so "Copied" appears from
 * the next frame.
 */
#include "gui/copy_button.h"

#include <imgui.h>

#include "gui/gui_app.h"
#include "gui/widgets.h"

namespace klov {

std::string_view copy_label(const LastCopied& last, std::string_view text,
                            std::chrono::steady_clock::time_point now) {
  // Copying another text turns this button back to "Copy" at once.
  if (!last || last->first != text) return "Copy";
  const float since = std::chrono::duration<float>(now - last->second).count();
  return since < kCopiedSeconds ? "Copied" : "Copy";
}

bool copy_button(GuiApp& app, std::string_view text) {
  const std::string_view label = copy_label(app.last_copied, text, std::chrono::steady_clock::now());
  // One button per copied text, whatever its label says.
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = plain_button(label, true, kCopyButtonWidth);
  ImGui::PopID();
  if (clicked) app.copy_to_clipboard(text);
  return clicked;
}

void GuiApp::copy_to_clipboard(std::string_view text) {
  // The clipboard call needs a terminated string, which a view does not guarantee.
  const std::string copy(text);
  ImGui::SetClipboardText(copy.c_str());
  last_copied.emplace(copy, std::chrono::steady_clock::now());
}

}  // namespace klov
