// Options: mining on or off and the miner's thread count, written into the node's miner
// at once and saved to settings.json. Both controls show the node's values afresh every
// frame, so a change made elsewhere (the menu, the RPC) shows at once.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "gui/a11y.h"
#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

// The toolkit paints no frame outlines in this theme (widgets.h): the last item gets
// the outline of its state.
void outline_last_item() {
  const bool lit = ImGui::IsItemHovered() || ImGui::IsItemActive();
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                      lit ? kWhite : kRestOutline, kWidgetRounding, 0,
                                      kOutlineWidth);
}

// A box of 16 points with the label beside it, in a row as tall as other controls.
bool check_box(std::string_view text, bool& on) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  constexpr float kBox = 16.0f;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 label_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 size(kBox + style.ItemInnerSpacing.x + label_size.x,
                    std::max(kInteractHeight, label_size.y));
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
  ImGui::ItemSize(size, (size.y - label_size.y) * 0.5f);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  if (pressed) on = !on;
  const WidgetLook look = widget_look(held ? WidgetState::Active
                                      : hovered ? WidgetState::Hovered
                                                : WidgetState::Inactive);
  ImDrawList* draw = window->DrawList;
  const ImVec2 box(pos.x, pos.y + (size.y - kBox) * 0.5f);
  const ImVec2 box_end(box.x + kBox, box.y + kBox);
  draw->AddRectFilled(box, box_end, look.fill, kWidgetRounding);
  draw->AddRect(box, box_end, look.outline, kWidgetRounding, 0, kOutlineWidth);
  if (on) ImGui::RenderCheckMark(draw, ImVec2(box.x + 3, box.y + 3), look.text, kBox - 6);
  ImGui::RenderNavHighlight(bb, id);
  draw->AddText(ImVec2(box_end.x + style.ItemInnerSpacing.x, pos.y + (size.y - label_size.y) * 0.5f),
                kWhite, text.data(), text.data() + text.size());
  report_item(Role::CheckBox, text, on);
  return pressed;
}

unsigned processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Options&, DialogRequests& requests) {
  heading("Options");
  MinerState& miner = app.node->miner;

  bool generate = miner.generate.load();
  if (check_box("Mine Klov", generate)) {
    miner.generate = generate;
    app.generate = generate;
    app.save_settings();
  }
  grey_label(
      "Your computer competes to find the next block. Whoever finds it earns the new Klov and "
      "the fees in it.");
  space(6.0f);

  const int processors = static_cast<int>(processor_count());
  // One row, its texts centred on the number field (as tall as a text field).
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, 8.0f));
  ImGui::AlignTextToFramePadding();
  label("Processor threads", text_style(TextStyle::Body), kWhite);
  ImGui::SameLine();
  int threads = static_cast<int>(std::min<unsigned>(miner.threads.load(), 1u << 30));
  ImGui::SetNextItemWidth(80.0f);
  // A click without dragging turns the field into a text field for typing a number.
  ImGuiIO& io = ImGui::GetIO();
  const bool click_to_type = std::exchange(io.ConfigDragClickToInputText, true);
  const bool changed = ImGui::DragInt("##threads", &threads, 0.25f, 1, processors, "%d",
                                      ImGuiSliderFlags_AlwaysClamp);
  io.ConfigDragClickToInputText = click_to_type;
  outline_last_item();
  report_item(Role::NumberField, "Processor threads", std::nullopt, std::to_string(threads));
  ImGui::SameLine();
  grey_label("of " + std::to_string(processors));
  ImGui::PopStyleVar();
  if (changed) {
    // The field keeps typed values in range too; the clamp here only guards the miner.
    miner.threads = static_cast<unsigned>(std::clamp(threads, 1, processors));
    app.threads = static_cast<std::size_t>(std::max(threads, 0));
    app.save_settings();
  }
  grey_label(
      "Each thread uses 16 MB of memory. Memory speed sets the limit, so about half your threads "
      "is usually fastest.");
  end_dialog_contents();
  requests.close = action_button(true, "Done");
}

}  // namespace klov
