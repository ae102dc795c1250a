// GuiApp::update: the order of one frame, the frames of the three panels and of the modal
// dialog, and the rules by which the dialog closes.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

#include "gui/a11y.h"
#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/panels.h"
#include "gui/theme.h"

namespace klov {
namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
constexpr ImGuiWindowFlags kDialogFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_AlwaysAutoResize;

// Inner margins: left and right alike, top and bottom alike.
const ImVec2 kTopMargin{12.0f, 4.0f};
const ImVec2 kBottomMargin{20.0f, 4.0f};
const ImVec2 kCentralMargin{20.0f, 4.0f};
constexpr float kDialogMargin = 24.0f;
// The toolkit's least height of a top or bottom panel.
constexpr float kPanelMinHeight = 20.0f;

constexpr const char* kTopPanel = "##klov_top_panel";
constexpr const char* kBottomPanel = "##klov_bottom_panel";
constexpr const char* kCentralPanel = "##klov_central_panel";
constexpr const char* kDialogWindow = "##klov_dialog";

struct Panel {
  const char* id;
  ImVec2 pos, size, margin;
  bool menu_bar = false;
  bool separator = false;  // a line along the top edge
};

// Draws one panel around its contents; the height the contents need.
float draw_panel(const Panel& p, const std::function<void()>& contents) {
  ImGuiContext& g = *GImGui;
  ImGui::SetNextWindowPos(p.pos);
  ImGui::SetNextWindowSize(p.size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, p.margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));  // ours is 20
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kBlack);
  // The menu bar keeps the panel's margins too (the toolkit's own offset is kept between
  // windows, so it is put back at once).
  if (p.menu_bar) g.NextWindowData.MenuBarOffsetMinVal = p.margin;
  ImGui::Begin(p.id, nullptr, kPanelFlags | (p.menu_bar ? ImGuiWindowFlags_MenuBar : 0));
  g.NextWindowData.MenuBarOffsetMinVal = ImVec2(0.0f, 0.0f);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (p.separator) {
    const ImVec2 end(w->Pos.x + w->Size.x, w->Pos.y + kOutlineWidth);
    w->DrawList->PushClipRect(w->Pos, end, false);  // the whole width, margins included
    w->DrawList->AddRectFilled(w->Pos, end, kQuietOutline);
    w->DrawList->PopClipRect();
  }
  contents();
  const float content = w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
  const float bar = w->MenuBarHeight();
  float height = content > 0 ? bar + 2 * p.margin.y + content : bar + (bar > 0 ? 1 : 2) * p.margin.y;
  ImGui::End();
  // Whole points, so that the panels meet without a gap.
  return std::max(std::ceil(height), kPanelMinHeight);
}

}  // namespace

void GuiApp::before_new_frame() {
  ImGuiContext& g = *GImGui;
  popups_before_frame_ = g.OpenPopupStack.Size;
  // Escape over a dialog is the dialog's alone. Left in the input, the toolkit would read
  // it first as the focused text field's revert and as its navigation's cancel, and the
  // edit would be lost as the dialog closes. A drop-down inside the dialog keeps it.
  escape_pressed_ = false;
  const int key = g.IO.KeyMap[ImGuiKey_Escape];
  if (key < 0 || key >= IM_ARRAYSIZE(g.IO.KeysDown)) return;
  bool& down = g.IO.KeysDown[key];
  if (!down) {
    escape_held_ = false;
  } else if (escape_held_) {
    down = false;
  } else if (g.IO.KeysDownDuration[key] < 0.0f && !dialog.is_none() && popups_before_frame_ <= 1) {
    escape_pressed_ = escape_held_ = true;
    down = false;
  }
}

void GuiApp::update() {
  view = status->clone();
  while (auto result = result_rx.try_receive()) handle_result(std::move(*result));
  draw_panels();
  dialog_step();
}

void GuiApp::draw_panels() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float width = vp->Size.x, height = vp->Size.y;
  const float top = panels.top > 0 ? panels.top : kPanelMinHeight;
  const float bottom = panels.bottom > 0 ? panels.bottom : kPanelMinHeight;

  const float top_need = draw_panel({kTopPanel, vp->Pos, {width, top}, kTopMargin, true},
                                    [&] { top_panel(*this); });
  const float bottom_need =
      draw_panel({kBottomPanel, {vp->Pos.x, vp->Pos.y + height - bottom}, {width, bottom},
                  kBottomMargin, false, true},
                 [&] { status_bar(*this); });
  draw_panel({kCentralPanel, {vp->Pos.x, vp->Pos.y + top},
              {width, std::max(0.0f, height - top - bottom)}, kCentralMargin},
             [&] { central_page(*this); });

  if (top_need != panels.top || bottom_need != panels.bottom) {
    panels = {top_need, bottom_need};
    if (window) window->request_repaint_after(std::chrono::milliseconds(0));
  }
}

void GuiApp::dialog_step() {
  ImGuiContext& g = *GImGui;
  const ImGuiID popup = ImGui::GetID(kDialogWindow);
  if (dialog.is_none()) {
    // Closed from outside a frame's dialog step: the toolkit forgets its window too.
    if (ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) ImGui::ClosePopupToLevel(0, false);
    return;
  }
  Dialog taken = std::exchange(dialog, Dialog{});
  DialogRequests requests;

  if (!ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) ImGui::OpenPopup(kDialogWindow);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const float outer = kDialogWidth + 2 * kDialogMargin;
  ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0.0f), ImVec2(outer, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kDialogMargin, kDialogMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kWindowRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, kOutlineWidth);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kBlack);
  ImGui::PushStyleColor(ImGuiCol_Border, kWhite);
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, kBackdrop);
  const bool shown = ImGui::BeginPopupModal(kDialogWindow, nullptr, kDialogFlags);
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(3);

  bool dismissed = false;
  if (shown) {
    // The backdrop is there at full strength from the dialog's first frame on (the
    // toolkit fades it in over frames that an idle window never draws).
    g.DimBgRatio = 1.0f;
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    report_area(Role::Dialog, dialog_name(taken), w->Pos,
                ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
    // Behind a modal window the toolkit hovers no window at all.
    const bool backdrop_click =
        ImGui::IsMouseClicked(ImGuiMouseButton_Left) && g.HoveredWindow == nullptr;

    dialog_window(*this, taken, requests);

    const bool closed_inside = !ImGui::IsPopupOpen(popup, ImGuiPopupFlags_AnyPopupLevel);
    // A drop-down inside the dialog takes Escape for itself, also when the toolkit has
    // already closed it on this very press.
    const bool drop_down =
        popups_before_frame_ > 1 || g.OpenPopupStack.Size > g.BeginPopupStack.Size;
    const bool escape = !drop_down && escape_pressed_;
    dismissed = backdrop_click || closed_inside || escape;
  }
  const bool counts = dismissed && !busy && !taken.is<Dialog::RecoveryWords>();
  const bool closes = counts || requests.close;
  if (shown) {
    if (closes && !requests.next) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }

  if (requests.next) open_dialog(std::move(*requests.next));
  else if (closes) open_dialog(Dialog{});
  else dialog = std::move(taken);
}

}  // namespace klov
