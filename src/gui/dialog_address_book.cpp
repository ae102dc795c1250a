// Address book: the saved contacts with Pay and Remove, the wallet's own addresses with
// a copy button each, and a form to save a contact. Saving and removing are quick wallet
// edits on the window thread under the wallet lock; nothing here starts a worker.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "gui/a11y.h"
#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/scroll_area.h"
#include "gui/copy_button.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "ser/text.h"

namespace klov {
namespace {

constexpr float kContactsHeight = 260.0f;
using AddressList = std::vector<std::pair<std::string, std::string>>;

// A line across the width with half of `spacing` above and below it.
void separator_line(float spacing) {
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - gap + spacing / 2);
  ImGui::Separator();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - gap + spacing / 2);
}

void contact_row(GuiApp& app, const std::pair<std::string, std::string>& contact,
                 DialogRequests& requests) {
  const auto& [address, name] = contact;
  ImGui::PushID(address.c_str());
  // "Remove" at the right edge, "Pay" to its left, both centred on the two lines; the
  // name and the address end before them.
  const ImGuiStyle& style = ImGui::GetStyle();
  const FontSpec button_font = text_style(TextStyle::Button);
  const float right = ImGui::GetContentRegionMax().x;
  const float remove_x = right - button_size("Remove", button_font).x;
  const float pay_x = remove_x - style.ItemSpacing.x - button_size("Pay", button_font).x;
  const float room = pay_x - style.ItemSpacing.x - ImGui::GetCursorPosX();

  const float top = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  clipped_label(name, {FontFamily::Bold, 15.0f}, kWhite, room);
  space(-6.0f);
  clipped_label(short_address(address), text_style(TextStyle::Body), kGreyText, room);
  ImGui::EndGroup();
  const float height = ImGui::GetItemRectSize().y;

  const float button_y = top + std::max(0.0f, (height - kInteractHeight) / 2);
  ImGui::SameLine(pay_x);
  ImGui::SetCursorPosY(button_y);
  if (plain_button("Pay")) {
    app.pay_to = address;
    requests.next = Dialog::Send{};
  }
  ImGui::SameLine(remove_x);
  ImGui::SetCursorPosY(button_y);
  if (plain_button("Remove")) {
    std::lock_guard lock(app.node->wallet_mutex);
    // A failed save is not shown: the next successful save of the wallet writes it.
    (void)app.node->wallet.remove_contact(address);
  }
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + height + style.ItemSpacing.y));
  ImGui::PopID();
}

void own_address_row(GuiApp& app, const std::string& address, const std::string& name) {
  copy_button(app, address);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  const FontSpec body = text_style(TextStyle::Body);
  clipped_label(short_address(address), body, kWhite, ImGui::GetContentRegionAvail().x);
  ImGui::SameLine();
  clipped_label(name, body, kGreyText, ImGui::GetContentRegionAvail().x);
}

void address_book_dialog(GuiApp& app, DialogRequests& requests) {
  const AddressList contacts = app.view.contacts;
  if (contacts.empty()) grey_label("Save the addresses of people you pay often.");
  for (const auto& contact : contacts) {
    contact_row(app, contact, requests);
    separator_line(6.0f);
  }
  const bool open = ImGui::CollapsingHeader("Your own addresses");
  report_item(Role::Button, "Your own addresses", open);
  if (!open) return;
  const AddressList own = app.view.own_addresses;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  for (const auto& [address, name] : own) own_address_row(app, address, name);
  ImGui::PopStyleVar();
}

bool typed(std::string_view text) { return !trim_unicode_space(text).empty(); }

void contact_save_buttons(GuiApp& app, DialogRequests& requests) {
  if (action_button(typed(app.contact_name) && typed(app.contact_address), "Save")) {
    std::lock_guard lock(app.node->wallet_mutex);
    if (auto saved = app.node->wallet.add_contact(app.contact_address, app.contact_name)) {
      app.contact_name.clear();
      app.contact_address.clear();
      app.error.clear();
    } else {
      app.error = saved.error();
    }
  }
  ImGui::SameLine();
  requests.close = plain_button("Close");
}

}  // namespace

std::string short_address(std::string_view address) {
  // Addresses are ASCII; a text too short to shorten is shown whole.
  if (address.size() <= 28) return std::string(address);
  return std::string(address.substr(0, 18)) + "\xe2\x80\xa6" +
         std::string(address.substr(address.size() - 10));
}

void dialog_body(GuiApp& app, Dialog::AddressBook&, DialogRequests& requests) {
  heading("Address book");
  {
    ScrollArea book("##contacts", kContactsHeight);
    address_book_dialog(app, requests);
  }
  space(4.0f);
  grey_label("Add an address");
  note_shown_text(app.contact_name);
  note_shown_text(app.contact_address);
  text_field(app.contact_name, "Name").show();
  const std::string hint = app.node->params.hrp + "1\xe2\x80\xa6";
  text_field(app.contact_address, hint).labelled("Contact address").show();
  bold_label(app.error);
  end_dialog_contents();
  contact_save_buttons(app, requests);
}

}  // namespace klov
