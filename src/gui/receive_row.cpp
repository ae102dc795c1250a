/*
 * Lays the address box and two buttons into one Row and draws them from GuiApp::view. A click on
 * New goes through make_new_address, which changes the wallet first and then brings both the view
 * and the shared status up to the wallet's current address.
 */
#include "gui/receive_row.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "gui/a11y.h"
#include "gui/copy_button.h"
#include "gui/gui_app.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr float kBoxHeight = 34.0f;
// Room for the two buttons and their gaps.
constexpr float kButtonsRoom = 2 * kCopyButtonWidth + 2 * 8.0f;
constexpr float kTextInset = 10.0f, kClipInset = 8.0f;
constexpr FontSpec kAddressFont{FontFamily::Proportional, 14.0f};

// An invisible button takes the pointer, and the box is painted by hand over its area: fill,
// outline, then text. The width is what the row has left after the room held back for the buttons,
// at least 1 point.
void address_box(GuiApp& app, Row& row) {
  const std::string& address = app.view.receive_address;
  const ImVec2 size(std::max(1.0f, row.free_width() - kButtonsRoom), kBoxHeight);
  const ImVec2 at = row.left(size);
  const bool clicked = ImGui::InvisibleButton("##receive address", size);
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  draw.AddRectFilled(at, end, kBlack, kWidgetRounding);
  // The toolkit draws a 1-point outline inside the edge.
  draw.AddRect(at, end, hovered ? kWhite : kRestOutline, kWidgetRounding, 0, kOutlineWidth);
  // A long address is cut off at the box's inner edge, never wrapped.
  ImVec4 clip(at.x + kClipInset, at.y + kClipInset, end.x - kClipInset, end.y - kClipInset);
  // Intersected with the clip rectangle in force, so that the text also stays inside a window that
  // shows the box in part. For a box from x 100 to 400 the own limits are 108 and 392, and the
  // text starts at 110.
  const ImVec2 window_min = draw.GetClipRectMin(), window_max = draw.GetClipRectMax();
  clip = ImVec4(std::max(clip.x, window_min.x), std::max(clip.y, window_min.y),
                std::min(clip.z, window_max.x), std::min(clip.w, window_max.y));
  const ImVec2 text = text_size(address, kAddressFont);
  draw.AddText(font(kAddressFont), kAddressFont.size,
               ImVec2(at.x + kTextInset, at.y + (size.y - text.y) * 0.5f), kWhite,
               address.data(), address.data() + address.size(), 0.0f, &clip);
  report_item(Role::Button, address);
  if (hovered) ImGui::SetTooltip("Click to copy");
  // The whole address is copied, including what the clip hides.
  if (clicked) app.copy_to_clipboard(address);
}

}  // namespace

void make_new_address(GuiApp& app) {
  Node& node = *app.node;
  {
    std::lock_guard lock(node.wallet_mutex);
    if (auto made = node.wallet.new_receive_address(""); !made)
      app.open_dialog(Dialog::Notice{"No new address", std::move(made.error())});
  }
  // Also after a failed save: the wallet in memory already uses the new index then.
  std::string address;
  // Read under the same lock as the address, so that the counter belongs to the wallet state the
  // address came from.
  std::uint64_t changes;
  {
    std::lock_guard lock(node.wallet_mutex);
    address = node.wallet.address_of_index(node.wallet.content.receive);
    changes = node.wallet.change_counter;
  }
  app.view.receive_address = address;
  // Last, because the string is moved away here; the view has taken its copy before.
  app.status->store_receive_address(std::move(address), changes);
}

void receive_row(GuiApp& app) {
  Row row(kBoxHeight);
  address_box(app, row);
  // Measured with the label of this moment, since the label depends on what was copied last.
  // Row::left also puts the cursor where copy_button then draws.
  row.left(button_size(copy_label(app.last_copied, app.view.receive_address,
                                  std::chrono::steady_clock::now()),
                       text_style(TextStyle::Button), kCopyButtonWidth));
  copy_button(app, app.view.receive_address);
  row.left(button_size("New", text_style(TextStyle::Button), kCopyButtonWidth));
  // The hover test below asks about the item submitted last, so nothing may be drawn between this
  // button and it.
  const bool clicked = plain_button("New", true, kCopyButtonWidth);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Make a fresh address. Old ones keep working.");
  if (clicked) make_new_address(app);
}

}  // namespace klov
