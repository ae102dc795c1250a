#include "gui/theme.h"

namespace klov {
namespace {

ImVec4 colour(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

}  // namespace

WidgetLook widget_look(WidgetState state) {
  switch (state) {
    case WidgetState::NonInteractive: return {kQuietOutline, kWhite, kBlack};
    case WidgetState::Inactive: return {kRestOutline, kWhite, kBlack};
    case WidgetState::Hovered: return {kWhite, kWhite, kHoverFill};
    case WidgetState::Active: return {kWhite, kBlack, kWhite};
    case WidgetState::Open: return {kWhite, kWhite, kHoverFill};
  }
  return {kRestOutline, kWhite, kBlack};
}

void klov_style(ImGuiStyle& s) {
  s.ItemSpacing = kItemSpacing;
  s.FramePadding = kButtonPadding;
  s.WindowPadding = kMenuMargin;  // menus and tooltips; panels and dialogs set their own
  s.FrameRounding = kWidgetRounding;
  s.GrabRounding = kWidgetRounding;
  s.TabRounding = kWidgetRounding;
  s.WindowRounding = kWindowRounding;
  s.ChildRounding = kWindowRounding;
  s.PopupRounding = kMenuRounding;
  s.WindowBorderSize = kOutlineWidth;
  s.PopupBorderSize = kOutlineWidth;
  s.ChildBorderSize = kOutlineWidth;
  // Frame outlines change colour with the widget's state, which the toolkit cannot do:
  // our widgets paint them themselves (widgets.h).
  s.FrameBorderSize = 0.0f;

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = colour(kWhite);
  c[ImGuiCol_WindowBg] = colour(kBlack);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = colour(kBlack);
  c[ImGuiCol_MenuBarBg] = colour(kBlack);
  c[ImGuiCol_Border] = colour(kWhite);  // windows, dialogs and menus
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = colour(kBlack);
  c[ImGuiCol_FrameBgHovered] = colour(kHoverFill);
  // The toolkit draws a frame's text in one colour whatever its state: a white fill under
  // white text would hide it, so its own frames stay dark while held.
  c[ImGuiCol_FrameBgActive] = colour(kHoverFill);
  c[ImGuiCol_Button] = colour(kBlack);
  c[ImGuiCol_ButtonHovered] = colour(kHoverFill);
  c[ImGuiCol_ButtonActive] = colour(kHoverFill);
  c[ImGuiCol_Header] = colour(kHoverFill);
  c[ImGuiCol_HeaderHovered] = colour(kHoverFill);
  c[ImGuiCol_HeaderActive] = colour(kHoverFill);
  c[ImGuiCol_CheckMark] = colour(kWhite);
  c[ImGuiCol_SliderGrab] = colour(kWhite);
  c[ImGuiCol_SliderGrabActive] = colour(kWhite);
  c[ImGuiCol_Separator] = colour(kQuietOutline);
  c[ImGuiCol_SeparatorHovered] = colour(kQuietOutline);
  c[ImGuiCol_SeparatorActive] = colour(kQuietOutline);
  c[ImGuiCol_ScrollbarBg] = colour(kBlack);
  c[ImGuiCol_TextSelectedBg] = colour(kSelectionFill);
  c[ImGuiCol_NavHighlight] = colour(kWhite);
  c[ImGuiCol_ModalWindowDimBg] = colour(kBackdrop);
}

void apply_klov_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();  // the toolkit's defaults, dark colours included
  klov_style(style);
}

}  // namespace klov
