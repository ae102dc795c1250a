// The window's one look: white text and outlines on pure black, roomier buttons, taller
// controls than the toolkit's defaults, no shadows. klov_style writes every value of it
// into a toolkit style; the colours and widget states here are what our own widgets paint
// with, so that they and the toolkit's widgets agree.
#pragma once

#include <imgui.h>

namespace klov {

constexpr ImU32 opaque(unsigned r, unsigned g, unsigned b) { return IM_COL32(r, g, b, 255); }

inline constexpr ImU32 kBlack = opaque(0, 0, 0);
inline constexpr ImU32 kWhite = opaque(255, 255, 255);
inline constexpr ImU32 kGreyText = opaque(150, 150, 150);    // explanations, field labels
inline constexpr ImU32 kHintText = opaque(110, 110, 110);    // hint in an empty field
inline constexpr ImU32 kHoverFill = opaque(30, 30, 30);
inline constexpr ImU32 kSelectionFill = opaque(90, 90, 90);
inline constexpr ImU32 kQuietOutline = opaque(58, 58, 58);   // separators, frames
inline constexpr ImU32 kRestOutline = opaque(110, 110, 110);  // an enabled widget at rest
// The backdrop behind a modal dialog.
inline constexpr ImU32 kBackdrop = IM_COL32(0, 0, 0, 190);

inline constexpr float kWidgetRounding = 4.0f;
inline constexpr float kWindowRounding = 8.0f;
inline constexpr float kMenuRounding = 6.0f;
inline constexpr float kOutlineWidth = 1.0f;
// Buttons, text fields, check boxes and sliders are at least this tall.
inline constexpr float kInteractHeight = 30.0f;
inline const ImVec2 kItemSpacing{8.0f, 8.0f};
inline const ImVec2 kButtonPadding{14.0f, 7.0f};
inline const ImVec2 kMenuMargin{6.0f, 6.0f};

// The states in which an element is drawn, and what each looks like.
enum class WidgetState { NonInteractive, Inactive, Hovered, Active, Open };

struct WidgetLook {
  ImU32 outline;
  ImU32 text;  // text and foreground
  ImU32 fill;  // also a button's fill
};

WidgetLook widget_look(WidgetState state);

// Every value of the look, written into one style.
void klov_style(ImGuiStyle& style);

// The current context's style: the toolkit's dark style with klov_style over it. The
// toolkit follows no system theme, so the dark style is the one in use everywhere.
void apply_klov_style();

}  // namespace klov
