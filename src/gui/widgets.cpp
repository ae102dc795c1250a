/*
 * Draws labels and buttons into the toolkit's current window, with a button's click as the return
 * value of the call that drew it. The two button functions only choose a ButtonPaint and the
 * disabled state, while paint_button does the layout, input and drawing for both. Text passes
 * through note_shown_text before it is measured or drawn. Once the item is submitted, report_item
 * receives the uncut text.
 */
#include "gui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/a11y.h"
#include "gui/gui_app.h"
#include "gui/row_layout.h"
#include "gui/theme.h"

namespace klov {
namespace {

// A fill or text colour set here holds in every state, so such a button does not change colour
// under the pointer.
struct ButtonPaint {
  FontSpec font = text_style(TextStyle::Button);
  std::optional<ImU32> fill = std::nullopt;  // instead of the state's
  std::optional<ImU32> text = std::nullopt;  // instead of the state's
  float outline = kOutlineWidth;
  float min_width = 0.0f;
  float max_width = 0.0f;  // a longer text is cut with "…"; 0: no limit
};

bool paint_button(std::string_view text, const ButtonPaint& paint) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ScopedFont scoped(paint.font);
  const ImGuiStyle& style = ImGui::GetStyle();
  // The ID comes from the uncut text and the window's ID stack: two long texts cut to the same
  // form stay distinct, but equal texts in one ID scope would share an ID.
  const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
  const std::string shown = paint.max_width > 0
                                ? fit_text(text, paint.font, paint.max_width - style.FramePadding.x * 2)
                                : std::string(text);
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  note_shown_text(shown);
  // With false, "##" and what follows it are measured too, as AddText draws them.
  const ImVec2 label_size = ImGui::CalcTextSize(begin, end, false);
  // The minimum width is applied last, so it wins over a smaller max_width. With a vertical
  // padding of 7, a text 14 high needs 28 and gets 30, and one 20 high gets 34.
  const ImVec2 size(std::max(paint.min_width, label_size.x + style.FramePadding.x * 2),
                    std::max(kInteractHeight, label_size.y + style.FramePadding.y * 2));
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  // Space is taken before the clipping test, so a button scrolled out of view still moves the
  // layout on. The second argument lines up neighbouring text on the same row with the centred
  // label.
  ImGui::ItemSize(size, (size.y - label_size.y) * 0.5f);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  // A press dragged off the button falls back to the resting look.
  const WidgetState state =
      held && hovered ? WidgetState::Active : hovered ? WidgetState::Hovered : WidgetState::Inactive;
  const WidgetLook look = widget_look(state);
  ImDrawList* draw = window->DrawList;
  // GetColorU32 applies the style's alpha, which BeginDisabled lowers; raw colours would leave a
  // disabled button looking enabled.
  draw->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(paint.fill.value_or(look.fill)),
                      kWidgetRounding);
  if (paint.outline > 0)
    draw->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(look.outline), kWidgetRounding, 0,
                  paint.outline);
  ImGui::RenderNavHighlight(bb, id);
  const ImVec2 text_pos(bb.Min.x + (size.x - label_size.x) * 0.5f,
                        bb.Min.y + (size.y - label_size.y) * 0.5f);
  draw->AddText(text_pos, ImGui::GetColorU32(paint.text.value_or(look.text)), begin, end);
  report_item(Role::Button, text);
  return pressed;
}

void text_item(std::string_view text, FontSpec spec, ImU32 colour, bool wrap) {
  ScopedFont scoped(spec);
  note_shown_text(text);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Zero means the right edge of the content area, not a width of zero.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace

void label(std::string_view text, FontSpec spec, ImU32 colour, bool wrap) {
  text_item(text, spec, colour, wrap);
  report_item(Role::Label, text);
}

void clipped_label(std::string_view text, FontSpec spec, ImU32 colour, float room) {
  text_item(fit_text(text, spec, room), spec, colour, false);
  report_item(Role::Label, text);
}

void bold_label(std::string_view text) {
  if (text.empty()) return;
  label(text, {FontFamily::Bold, 14.0f}, kWhite, true);
}

void grey_label(std::string_view text) { label(text, text_style(TextStyle::Body), kGreyText, true); }

void heading(std::string_view text) {
  ScopedFont scoped(TextStyle::Heading);
  note_shown_text(text);
  ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  report_item(Role::Heading, text);
}

bool action_button(bool enabled, std::string_view text) {
  ImGui::BeginDisabled(!enabled);
  ButtonPaint paint;
  paint.font = {FontFamily::Bold, 14.5f};
  paint.fill = kWhite;
  paint.text = kBlack;
  paint.outline = 0.0f;
  const bool clicked = paint_button(text, paint);
  ImGui::EndDisabled();
  return clicked && enabled;
}

bool plain_button(std::string_view text, bool enabled, float min_width, float max_width) {
  ImGui::BeginDisabled(!enabled);
  ButtonPaint paint;
  paint.min_width = min_width;
  paint.max_width = max_width;
  const bool clicked = paint_button(text, paint);
  ImGui::EndDisabled();
  return clicked && enabled;
}

void passphrase_field(GuiApp& app) {
  if (!app.view.wallet_encrypted) return;
  grey_label("Wallet passphrase");
  text_field(app.passphrase, "").password().labelled("Wallet passphrase").show();
}

// With an item spacing of 8, space(10) moves the cursor down 18 and back 8, so 10 in all;
// space(-4) just moves it up 4.
void space(float points) {
  if (points >= 0) {
    ImGui::Dummy(ImVec2(0.0f, points));
    // A dummy adds the item spacing after it; the space asked for is the whole gap.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  } else {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points);
  }
}

}  // namespace klov
