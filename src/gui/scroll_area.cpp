#include "gui/scroll_area.h"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>

namespace klov {
namespace {

bool g_changed = false;  // main thread only

constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoBackground |
                                    ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NavFlattened;

}  // namespace

ScrollArea::ScrollArea(const char* id, float max_height) {
  id_ = ImGui::GetID(id);
  // Before the first measure the area takes all it may; it shrinks in the next frame.
  const float need = ImGui::GetStateStorage()->GetFloat(id_, -1.0f);
  // A child of height 0 would fill the window: one point at least.
  height_ = std::max(1.0f, need < 0 ? max_height : std::min(need, max_height));
  ImGui::BeginChild(id_, ImVec2(0.0f, height_), false, kFlags);
}

ScrollArea::~ScrollArea() { end(); }

void ScrollArea::end() {
  if (!open_) return;
  open_ = false;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float need = std::max(0.0f, w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y);
  ImGui::EndChild();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  if (storage->GetFloat(id_, -1.0f) != need) {
    storage->SetFloat(id_, need);
    g_changed = true;
  }
}

bool take_scroll_area_change() { return std::exchange(g_changed, false); }

}  // namespace klov
