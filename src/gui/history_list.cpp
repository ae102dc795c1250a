#include "gui/history_list.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/a11y.h"
#include "gui/gui_app.h"
#include "gui/history_texts.h"
#include "gui/row_layout.h"
#include "gui/separator.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "types/amount.h"

namespace klov {
namespace {

constexpr float kTabHeight = 30.0f, kTabGap = 12.0f, kTabUnderline = 2.0f;
constexpr float kHeaderHeight = 22.0f;
constexpr FontSpec kHeaderFont{FontFamily::Proportional, 12.5f};
constexpr FontSpec kCellFont{FontFamily::Proportional, 14.0f};
// A cell's text stops this short of the next column.
constexpr float kCellGap = 6.0f;
// The description gives the debit this much room before its right end.
constexpr float kDebitRoom = 110.0f;
// Narrow enough to leave the credit column, which ends 12 points short of the edge, clear.
constexpr float kScrollbarWidth = 10.0f;

constexpr std::array<HistoryFilter, 4> kTabs = {HistoryFilter::All, HistoryFilter::Sent,
                                                HistoryFilter::Received, HistoryFilter::Mined};

// Where the columns start (left-aligned) or end (right-aligned), from the table's left edge.
struct Columns {
  // The fixed left edges and the right-anchored ends leave the description to take up changes of
  // width. With w = 700 the debit ends at 570 and the credit at 688, and the description runs from
  // 290 to 570 - 110 = 460.
  float status = 0, date = 130, description = 290;
  float debit_end, credit_end;
  explicit Columns(float w) : debit_end(w - 130), credit_end(w - 12) {}
};

enum class Align { Left, Right };

// Draws the tabs from left to right and writes a click straight into filter. Since history_section
// collects its rows afterwards, the list follows the click in the same frame.
void history_filter(HistoryFilter& filter) {
  Row row(kTabHeight);
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  for (HistoryFilter tab : kTabs) {
    const bool selected = tab == filter;
    const std::string_view text = history_filter_text(tab);
    const FontSpec spec{selected ? FontFamily::Bold : FontFamily::Proportional, 14.5f};
    const ImVec2 size = text_size(text, spec);
    // The clickable area is 4 points wider than the text and as tall as the whole row, so the
    // underline also reaches slightly past the last letter.
    const ImVec2 area(size.x + 4, kTabHeight);
    const ImVec2 at = row.left(area);
    // The buttons share the label "##tab", so the tab's value on the ID stack is what tells them
    // apart.
    ImGui::PushID(static_cast<int>(tab));
    const bool clicked = ImGui::InvisibleButton("##tab", area);
    ImGui::PopID();
    // The hover test refers to the last submitted item, so it has to follow the button directly;
    // painting into the draw list adds no item.
    const bool lit = selected || ImGui::IsItemHovered();
    draw.AddText(font(spec), spec.size, ImVec2(at.x, at.y + (area.y - size.y) * 0.5f),
                 lit ? kWhite : kGreyText, text.data(), text.data() + text.size());
    if (selected)
      draw.AddRectFilled(ImVec2(at.x, at.y + area.y - kTabUnderline), ImVec2(at.x + area.x, at.y + area.y),
                         kWhite);
    report_item(Role::Tab, text, selected);
    if (clicked) filter = tab;
    row.space_left(kTabGap);
  }
}

// Paints a text in that font, clipped when a rectangle is given.
void paint_text(ImDrawList& draw, FontSpec spec, ImVec2 at, ImU32 colour, std::string_view text,
                const ImVec4* clip = nullptr) {
  note_shown_text(font(spec), text);
  draw.AddText(font(spec), spec.size, at, colour, text.data(), text.data() + text.size(), 0.0f, clip);
}

// Reserves the line with one Dummy and paints the titles over it. As the titles are not items of
// their own, each is reported with an explicit rectangle.
void column_header(float w, const Columns& c) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, kHeaderHeight));
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const float y = at.y + (kHeaderHeight - kHeaderFont.size) * 0.5f;
  auto cell = [&](std::string_view text, float x, Align align) {
    const float width = text_size(text, kHeaderFont).x;
    // For a right-aligned cell x is the right end: a title 40 wide that ends at 570 starts at 530.
    const float left = at.x + (align == Align::Left ? x : x - width);
    paint_text(draw, kHeaderFont, ImVec2(left, y), kGreyText, text);
    report_area(Role::Label, text, ImVec2(left, y), ImVec2(left + width, y + kHeaderFont.size));
  };
  cell("Status", c.status, Align::Left);
  cell("Date", c.date, Align::Left);
  cell("Description", c.description, Align::Left);
  cell("Debit", c.debit_end, Align::Right);
  cell("Credit", c.credit_end, Align::Right);
}

// One cell: a left-aligned one clipped from its own x to its right limit, a text too
// long for that ending in "…"; a right-aligned one clipped to the whole line; always
// within the line and the toolkit's clip area.
void row_text(const ImRect& area, float x, Align align, std::string_view whole, float right_limit,
              ImU32 colour) {
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const std::string text = align == Align::Left ? fit_text(whole, kCellFont, right_limit - x)
                                                : std::string(whole);
  const float width = text_size(text, kCellFont).x;
  const float left = area.Min.x + (align == Align::Left ? x : x - width);
  ImRect clip = align == Align::Left ? ImRect(area.Min.x + x, area.Min.y, area.Min.x + right_limit, area.Max.y)
                                     : area;
  clip.ClipWith(ImRect(draw.GetClipRectMin(), draw.GetClipRectMax()));
  const ImVec4 rect(clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y);
  paint_text(draw, kCellFont, ImVec2(left, area.Min.y + (area.GetHeight() - kCellFont.size) * 0.5f),
             colour, text, &rect);
}

// The lines [first, last) of the filtered rows; the clicked one, copied.
void history_row_widget(int first, int last, const std::vector<const HistoryRow*>& rows, float w,
                        const Columns& c, std::optional<double> block_interval,
                        std::optional<HistoryRow>& clicked) {
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  // The index counts filtered rows, not the whole history, and also serves as the button's ID,
  // which keeps lines with equal contents apart.
  for (int i = first; i < last; ++i) {
    const HistoryRow& row = *rows[static_cast<std::size_t>(i)];
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect area(at, ImVec2(at.x + w, at.y + kHistoryLineHeight));
    ImGui::PushID(i);
    const bool pressed = ImGui::InvisibleButton("##line", area.GetSize());
    ImGui::PopID();
    // The fill is drawn before the cells so that it lies beneath their text.
    if (ImGui::IsItemHovered()) draw.AddRectFilled(area.Min, area.Max, kHoverFill);
    // White is for rows that are confirmed, mature and not dead. A mined row with 10 confirmations
    // that has not matured stays grey.
    const ImU32 colour = row.confirmations != 0 && row.mature && !row.dead ? kWhite : kGreyText;
    row_text(area, c.status, Align::Left, tx_status_text(row, block_interval), c.date - kCellGap, colour);
    row_text(area, c.date, Align::Left, date_text(row.time), c.description - kCellGap, colour);
    row_text(area, c.description, Align::Left, tx_description(row), c.debit_end - kDebitRoom, colour);
    // A zero amount leaves its cell blank. The two tests are independent, so a row with both a
    // debit and a credit shows both.
    if (row.debit != 0)
      row_text(area, c.debit_end, Align::Right, "-" + format_amount(row.debit), w, colour);
    if (row.credit != 0)
      row_text(area, c.credit_end, Align::Right, "+" + format_amount(row.credit), w, colour);
    // The half point puts the centre of the 1-point line inside the row's last point, so the next
    // row's hover fill does not cover it.
    draw.AddLine(ImVec2(area.Min.x, area.Max.y - 0.5f), ImVec2(area.Max.x, area.Max.y - 0.5f), kHoverFill,
                 1.0f);
    report_item(Role::ListRow, history_row_label(row, block_interval));
    // Copied rather than kept as a pointer, because the dialog lives on after this frame's view.
    if (pressed) clicked = row;
  }
}

void centred_label(std::string_view text, FontSpec spec, ImU32 colour) {
  const float room = ImGui::GetContentRegionAvail().x;
  const float width = text_size(text, spec).x;
  // With 500 points of room and a text of 200 the cursor moves 150 to the right; a text wider than
  // the room stays at the left edge instead of moving out of it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (room - width) * 0.5f));
  label(text, spec, colour);
}

// Shown whenever the filtered list is empty, so a tab without matches gives the same text as a
// wallet without any transactions. Until the wallet is synced an empty list proves nothing, and
// the text says that reading is still going on.
void empty_history(bool wallet_synced) {
  centred_label(wallet_synced ? "Nothing here yet." : "Reading the block chain\u2026",
                {FontFamily::Bold, 16.0f}, kWhite);
  if (wallet_synced)
    centred_label("Share your address to get paid, or choose Settings > Start mining.",
                  text_style(TextStyle::Body), kGreyText);
}

}  // namespace

float history_section(GuiApp& app, HistoryScroll scroll) {
  space(6.0f);
  history_filter(app.filter);
  space(-7.0f);
  separator();
  const std::vector<const HistoryRow*> rows = history_filter_matches(*app.view.history, app.filter);
  const float w = ImGui::GetContentRegionAvail().x;
  const Columns columns(w);
  column_header(w, columns);
  const float lines_top = ImGui::GetCursorPosY();
  if (rows.empty()) {
    space(36.0f);
    empty_history(app.view.wallet_synced);
    return lines_top;
  }
  std::optional<HistoryRow> clicked;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  const bool own_area = scroll == HistoryScroll::OwnArea;
  bool shown = true;
  if (own_area) {
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kScrollbarWidth);
    shown = ImGui::BeginChild("##history", ImVec2(w, 0.0f), false);
    ImGui::PopStyleVar();
  }
  if (shown) {
    // The fixed line height with no spacing lets the toolkit find the visible lines.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), kHistoryLineHeight);
    while (clipper.Step())
      history_row_widget(clipper.DisplayStart, clipper.DisplayEnd, rows, w, columns,
                         app.view.block_interval, clicked);
  }
  if (own_area) ImGui::EndChild();
  ImGui::PopStyleVar();
  if (clicked) app.open_dialog(Dialog::TransactionDetails{std::make_unique<HistoryRow>(std::move(*clicked))});
  return lines_top;
}

}  // namespace klov
