#include "gui/grid.h"

#include <imgui.h>

namespace klov {

Grid::Grid(std::span<const float> column_widths, float column_gap, float row_gap) {
  float x = 0.0f;
  for (float w : column_widths) {
    starts_.push_back(x);
    x += w + column_gap;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, row_gap));
  ImGui::BeginGroup();
}

Grid::~Grid() {
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void Grid::cell(std::size_t column) {
  // Each row starts on a new line at the group's left edge by itself; a later cell goes
  // back up beside the one before it.
  if (column > 0 && column < starts_.size()) ImGui::SameLine(starts_[column]);
}

}  // namespace klov
