#include "gui/balance_panel.h"

#include <imgui.h>

#include <algorithm>

#include "gui/a11y.h"
#include "gui/balance_texts.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "types/amount.h"

namespace klov {
namespace {

constexpr FontSpec kAmountFont{FontFamily::Black, 38.0f};
constexpr FontSpec kTickerFont{FontFamily::Bold, 15.0f};

// The grey line, in the room the amount leaves; its tooltip explains locked coins, also
// when the line only tells what is arriving.
void maturity_tooltip(Row& row, const std::vector<std::string>& lines) {
  const FontSpec font = text_style(TextStyle::Body);
  const std::string whole = join_balance_lines(lines);
  const float room = std::max(0.0f, row.free_width());
  row.right(text_size(fit_text(whole, font, room), font));
  clipped_label(whole, font, kGreyText, room);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kMaturityTooltip);
}

}  // namespace

void balance_panel(const StatusView& view) {
  Row row(kAmountFont.size);
  const std::string amount = format_amount(view.balance.available);
  row.left(text_size(amount, kAmountFont));
  label(amount, kAmountFont, kWhite);
  row.left(text_size("KLOV", kTickerFont));
  label("KLOV", kTickerFont, kGreyText);
  // Dereferences view.history, so it must not be null here.
  const std::vector<std::string> lines =
      balance_lines(view.balance, *view.history, view.block_interval);
  if (!lines.empty()) maturity_tooltip(row, lines);
}

}  // namespace klov
