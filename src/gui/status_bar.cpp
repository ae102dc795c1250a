// The bottom panel: the miner's state on the left, with the swinging pickaxe while it
// hashes, and the counts of connections, blocks and transactions on the right. Drawn from
// the frame's view alone.
#include <imgui.h>

#include <chrono>

#include "gui/a11y.h"
#include "gui/gui_app.h"
#include "gui/mining_icon.h"
#include "gui/panels.h"
#include "gui/row_layout.h"
#include "gui/status_texts.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "miner/miner_state.h"

namespace klov {
namespace {

constexpr FontSpec kStatusFont{FontFamily::Proportional, 13.0f};
constexpr float kCountGap = 14.0f;
// While the pickaxe shows, frames follow each other this closely.
constexpr std::chrono::milliseconds kAnimationStep{30};

void mining_icon(GuiApp& app, Row& row) {
  if (app.window) app.window->request_repaint_after(kAnimationStep);
  const ImVec2 at = row.left(kMiningIconSize);
  ImGui::Dummy(kMiningIconSize);
  paint_pickaxe(*ImGui::GetWindowDrawList(), at, pickaxe_pose(ImGui::GetTime()));
  report_item(Role::Image, "Mining");
}

// Right to left: the first stands at the right edge.
void status_line(const StatusView& view, Row& row) {
  for (const std::string& text : {transactions_text(view.history->size()), blocks_text(view),
                                  connections_text(view.peer_count)}) {
    row.right(text_size(text, kStatusFont));
    label(text, kStatusFont, kGreyText);
    row.space_right(kCountGap);
  }
}

void mining_status(GuiApp& app, Row& row) {
  const StatusView& view = app.view;
  if (view.miner_status == kStatusMining) mining_icon(app, row);
  const std::string text = mining_text(view, std::chrono::steady_clock::now());
  row.left(text_size(text, kStatusFont));
  label(text, kStatusFont, view.hash_rate > 0 ? kWhite : kGreyText);
  status_line(view, row);
}

}  // namespace

void status_bar(GuiApp& app) {
  space(4.0f);
  {
    Row row(kInteractHeight);
    mining_status(app, row);
  }
  space(2.0f);
}

}  // namespace klov
