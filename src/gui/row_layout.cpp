/*
 * Places items in a row from two running x positions, one for each side. Each call of left() or
 * right() returns a corner and moves its own position inward by the item's width and one item
 * spacing, so the order of calls decides the order on screen. The text helpers measure with the
 * same font the label is drawn in, because an item's size must be known before it is placed.
 */
#include "gui/row_layout.h"

#include <algorithm>
#include <cfloat>

#include "gui/theme.h"

namespace klov {

Row::Row(float height)
    : min_(ImGui::GetCursorScreenPos()),
      width_(ImGui::GetContentRegionAvail().x),
      height_(height),
      left_(min_.x),
      right_(min_.x + width_) {}

Row::~Row() {
  // Placing items moved the cursor about, so it returns to the row's corner before one blank item
  // claims the whole area.
  ImGui::SetCursorScreenPos(min_);
  ImGui::Dummy(ImVec2(width_, height_));
}

ImVec2 Row::left(ImVec2 size) {
  const ImVec2 at(left_, min_.y + (height_ - size.y) * 0.5f);
  left_ += size.x + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorScreenPos(at);
  return at;
}

ImVec2 Row::right(ImVec2 size) {
  // With right_ at 200, a width of 50 and a spacing of 8, the item starts at 150 and right_
  // becomes 142.
  const ImVec2 at(right_ - size.x, min_.y + (height_ - size.y) * 0.5f);
  right_ = at.x - ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorScreenPos(at);
  return at;
}

ImVec2 text_size(std::string_view text, FontSpec spec) {
  ScopedFont scoped(spec);
  return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
}

std::string fit_text(std::string_view text, FontSpec spec, float room) {
  static constexpr std::string_view kEllipsis = "\u2026";
  ImFont* f = font(spec);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (f->CalcTextSizeA(spec.size, FLT_MAX, 0.0f, begin, end).x <= room) return std::string(text);
  const float ellipsis =
      f->CalcTextSizeA(spec.size, FLT_MAX, 0.0f, kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
  // The toolkit stops before the first character that would pass the width.
  const char* cut = begin;
  // When the ellipsis alone is wider than the room, the limit is 0 and cut stays at begin.
  f->CalcTextSizeA(spec.size, std::max(0.0f, room - ellipsis), 0.0f, begin, end, &cut);
  while (cut > begin && cut[-1] == ' ') --cut;  // no space before the ellipsis
  std::string out(begin, cut);
  out += kEllipsis;
  return out;
}

ImVec2 button_size(std::string_view text, FontSpec font, float min_width) {
  const ImVec2 label = text_size(text, font);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return {std::max(min_width, label.x + 2 * pad.x), std::max(kInteractHeight, label.y + 2 * pad.y)};
}

}  // namespace klov
