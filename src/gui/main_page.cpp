// The central panel: the header with the coin and the send buttons, the balance, the
// receive address, the notices in their order and the history. Drawn from the frame's
// view; only New (receive_row.h) touches the node.
#include <imgui.h>

#include <optional>
#include <string>

#include "gui/a11y.h"
#include "gui/balance_panel.h"
#include "gui/gui_app.h"
#include "gui/history_list.h"
#include "gui/notice_box.h"
#include "gui/panels.h"
#include "gui/receive_row.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr float kCoinSize = 40.0f;
constexpr FontSpec kNameFont{FontFamily::Black, 36.0f};
constexpr const char* kMakerSite = "https://klov.org";
// The history keeps room for this many lines, or the page scrolls.
constexpr float kPageMinLines = 3.0f;
// The page's scroll bar stands in the panel's right margin, so that the page keeps its
// width and every column its place.
constexpr float kPageScrollbarWidth = 10.0f;

// The whole page as one vertical scroll area, from the header down.
class PageScrollArea {
 public:
  PageScrollArea() {
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kPageScrollbarWidth);
    const ImVec2 room = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("##page", ImVec2(room.x + kPageScrollbarWidth, room.y), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened |
                          ImGuiWindowFlags_AlwaysVerticalScrollbar);
    ImGui::PopStyleVar();
  }
  ~PageScrollArea() { ImGui::EndChild(); }
  PageScrollArea(const PageScrollArea&) = delete;
  PageScrollArea& operator=(const PageScrollArea&) = delete;
};

// At the header's right end, rightmost first.
void send_buttons(GuiApp& app, Row& row) {
  row.right(button_size("Address book", text_style(TextStyle::Button)));
  if (plain_button("Address book")) app.open_dialog(Dialog::AddressBook{});
  row.right(button_size("Send Klov", {FontFamily::Bold, 14.5f}));
  if (action_button(true, "Send Klov")) app.open_dialog(Dialog::Send{});
}

void page_header(GuiApp& app) {
  Row row(kCoinSize);
  row.left(ImVec2(kCoinSize, kCoinSize));
  ImGui::Image(app.coin_texture, ImVec2(kCoinSize, kCoinSize));
  report_item(Role::Image, "coin");
  row.space_left(5.0f);
  row.left(text_size("klov", kNameFont));
  label("klov", kNameFont, kWhite);
  send_buttons(app, row);
}

void notices(GuiApp& app) {
  const StatusView& view = app.view;
  if (view.storage_problem) notice_box(*view.storage_problem);
  if (view.upgrade_needed)
    notice_box(std::string("Miners are switching to new rules. Get the latest version at ") +
               kMakerSite + ".");
  if (view.contested)
    notice_box(std::string("Someone may be trying to reverse payments. Wait before accepting "
                           "any, and check ") +
               kMakerSite + ".");
  if (!app.phrase_seen && !view.history->empty() &&
      notice_box("Write down your recovery phrase. Without it, a broken disk means lost Klov.",
                 "Show phrase"))
    app.open_dialog(Dialog::RecoveryWarning{});
}

}  // namespace

void central_page(GuiApp& app) {
  // The height the page above the lines took in the last frame decides whether the
  // lines get an area of their own: with fewer than three lines' room left (the least
  // window size, notices shown) the whole page scrolls instead, lines and all.
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const ImGuiID above_id = ImGui::GetID("##page_above_lines");
  const float room = ImGui::GetContentRegionAvail().y;
  const bool page_scrolls = room - storage.GetFloat(above_id, 0.0f) < kPageMinLines * kHistoryLineHeight;
  std::optional<PageScrollArea> area;
  if (page_scrolls) area.emplace();
  const float top = ImGui::GetCursorPosY();
  space(14.0f);
  page_header(app);
  space(10.0f);
  grey_label("Balance");
  space(-6.0f);
  balance_panel(app.view);
  space(4.0f);
  grey_label("Your Klov address");
  receive_row(app);
  notices(app);
  const float lines_top =
      history_section(app, page_scrolls ? HistoryScroll::WithPage : HistoryScroll::OwnArea);
  storage.SetFloat(above_id, lines_top - top);
}

}  // namespace klov
