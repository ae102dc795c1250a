#include "gui/notice_box.h"

#include <imgui.h>

#include <algorithm>

#include "gui/a11y.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

const ImVec2 kNoticeMargin{12.0f, 8.0f};

}  // namespace

bool notice_box(std::string_view text, std::optional<std::string_view> button) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const FontSpec body = text_style(TextStyle::Body);
  const ImVec2 button_box = button ? button_size(*button, text_style(TextStyle::Button)) : ImVec2(0, 0);
  const float text_room =
      std::max(1.0f, width - 2 * kNoticeMargin.x - (button ? button_box.x + gap : 0.0f));
  ImVec2 text_box;
  {
    ScopedFont scoped(body);
    note_shown_text(text);
    text_box = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, text_room);
  }
  const float row = std::max(text_box.y, button_box.y);
  const ImVec2 end(start.x + width, start.y + row + 2 * kNoticeMargin.y);
  ImGui::GetWindowDrawList()->AddRect(start, end, kWhite, kWidgetRounding, 0, kOutlineWidth);

  const float inner_top = start.y + kNoticeMargin.y;
  ImGui::SetCursorScreenPos(ImVec2(start.x + kNoticeMargin.x, inner_top + (row - text_box.y) * 0.5f));
  {
    ScopedFont scoped(body);
    ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_room);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  report_item(Role::Label, text);

  bool clicked = false;
  if (button) {
    ImGui::SetCursorScreenPos(ImVec2(end.x - kNoticeMargin.x - button_box.x,
                                     inner_top + (row - button_box.y) * 0.5f));
    clicked = plain_button(*button);
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
  return clicked;
}

}  // namespace klov
