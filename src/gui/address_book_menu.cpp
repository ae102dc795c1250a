#include "gui/address_book_menu.h"

#include <imgui.h>

#include "gui/a11y.h"
#include "gui/gui_app.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr const char* kList = "##address_book_list";

// Each entry at most `room` wide: a long name is cut with "…".
void address_book_list(const std::vector<std::pair<std::string, std::string>>& contacts,
                       std::string& pay_to, float room) {
  if (contacts.empty()) {
    label("No saved addresses", text_style(TextStyle::Body), kGreyText);
    return;
  }
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    // Two contacts may share a name; each entry is its own button.
    ImGui::PushID(static_cast<int>(i));
    if (plain_button(contacts[i].second, true, 0.0f, room)) {
      pay_to = contacts[i].first;
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
}

}  // namespace

void address_book_menu(GuiApp& app) {
  // The drop-down is no wider than the form.
  const float room = ImGui::GetContentRegionAvail().x - 2 * kMenuMargin.x;
  if (plain_button("Address book")) ImGui::OpenPopup(kList);
  // The drop-down opens under its button.
  const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
  ImGui::SameLine();
  const std::string hint = app.node->params.hrp + "1\xe2\x80\xa6";
  note_shown_text(app.pay_to);
  text_field(app.pay_to, hint).labelled("Pay to").show();

  ImGui::SetNextWindowPos(below, ImGuiCond_Appearing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kMenuMargin);
  if (ImGui::BeginPopup(kList)) {
    report_area(Role::Menu, "Address book", ImGui::GetWindowPos(),
                ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                       ImGui::GetWindowPos().y + ImGui::GetWindowSize().y));
    address_book_list(app.view.contacts, app.pay_to, room);
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar();
}

}  // namespace klov
