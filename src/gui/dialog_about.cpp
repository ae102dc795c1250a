// About: the coin picture, the program's name and version, and figures of the network.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "gui/a11y.h"
#include "gui/chain_figures.h"
#include "gui/dialogs.h"
#include "gui/grid.h"
#include "gui/gui_app.h"
#include "gui/status_texts.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "params/version.h"

namespace klov {
namespace {

constexpr float kPicture = 56.0f;
constexpr Amount kFirstSubsidy = 2'500'000'000;

// Draws the picture with the name and version beside it. The height of the two labels is worked
// out beforehand, because they must be placed before the toolkit can measure them.
void title_row(GuiApp& app) {
  const FontSpec name_font{FontFamily::Black, 30.0f};
  const FontSpec version_font = text_style(TextStyle::Body);
  // The two labels, the 8 points that pull the second up and the spacing between them.
  const float names = font(name_font)->FontSize - 8.0f + ImGui::GetStyle().ItemSpacing.y +
                      font(version_font)->FontSize;
  const float top = ImGui::GetCursorPosY();
  ImGui::Image(app.coin_texture, ImVec2(kPicture, kPicture));
  report_item(Role::Image, "coin");
  ImGui::SameLine();
  // Centres the labels on the picture; labels taller than 56 points start at its top instead of
  // above it.
  ImGui::SetCursorPosY(top + std::max(0.0f, (kPicture - names) / 2));
  // The group keeps the version line under the name instead of back at the window's left edge.
  ImGui::BeginGroup();
  label("klov", name_font, kWhite);
  space(-8.0f);
  grey_label(std::string("version ").append(KLOV_VERSION));
  ImGui::EndGroup();
  // Continues below the picture or the labels, whichever reaches lower.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + kPicture + ImGui::GetStyle().ItemSpacing.y));
}

void network_info_grid(GuiApp& app) {
  const StatusView& view = app.view;
  const Params& params = app.node->params;
  char difficulty[64];
  std::snprintf(difficulty, sizeof difficulty, "%.4f", view.difficulty);
  // The reward shown is for the block after the tip, while the mined sum ends at the tip.
  const std::array<std::pair<std::string, std::string>, 6> rows = {{
      {"Mined so far",
       format_amount(mined_so_far(view.tip_height, params.halving_interval)) + " of 10,000,000"},
      {"Block reward", format_amount(params.block_subsidy(view.tip_height + 1)) + " KLOV"},
      {"Difficulty", difficulty},
      {"Network speed", format_hash_rate(view.network_hash_rate)},
      {"Signatures", "ML-DSA-87 (FIPS 204)"},
      {"Proof of work", "Argon2id, 16 MiB"},
  }};
  // The first column is as wide as its widest name, so the values line up.
  float names = 0.0f;
  for (const auto& [name, value] : rows) names = std::max(names, ImGui::CalcTextSize(name.c_str()).x);
  const float widths[] = {names, 0.0f};
  Grid grid(widths, 30.0f, 6.0f);
  for (const auto& [name, value] : rows) {
    grid.cell(0);
    label(name, text_style(TextStyle::Body), kGreyText);
    grid.cell(1);
    label(value, text_style(TextStyle::Body), kWhite);
  }
}

}  // namespace

// Adds whole halving periods at once instead of looping over blocks. With interval 100 and tip 250
// it sums 100 blocks at 2,500,000,000, 100 at 1,250,000,000 and 50 at 625,000,000, giving
// 406,250,000,000. Tip 0 gives 0.
Amount mined_so_far(std::uint32_t tip_height, std::uint32_t halving_interval) {
  Amount subsidy = kFirstSubsidy, total = 0;
  std::uint32_t left = tip_height;
  while (left > 0) {
    const std::uint32_t n = std::min(halving_interval, left);
    total += subsidy * n;
    left -= n;
    // The next halving would give 0, so later blocks add nothing and the loop can end early.
    if (subsidy == 1) break;
    subsidy /= 2;
  }
  return total;
}

void dialog_body(GuiApp& app, Dialog::About&, DialogRequests& requests) {
  title_row(app);
  space(6.0f);
  network_info_grid(app);
  end_dialog_contents();
  // Assigned in each frame, so the close request is true only when the button reports a click.
  requests.close = action_button(true, "Done");
}

}  // namespace klov
