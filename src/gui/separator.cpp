#include "gui/separator.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/theme.h"

namespace klov {

void separator(float spacing) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Across the work area, but no wider than it: a drop-down keeps the width of its items.
  const float y = IM_FLOOR(at.y + spacing * 0.5f) + 0.5f;
  window->DrawList->AddLine(ImVec2(at.x, y), ImVec2(window->WorkRect.Max.x, y), kQuietOutline,
                            kOutlineWidth);
  ImGui::Dummy(ImVec2(0.0f, spacing));
}

}  // namespace klov
