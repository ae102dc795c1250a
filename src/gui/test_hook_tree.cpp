// The widget tree of the test build: what every widget of a frame reported.
#include <imgui.h>
#include <imgui_internal.h>

#include <nlohmann/json.hpp>

#include "gui/gui_app.h"
#include "gui/test_hook.h"

namespace klov {
namespace {

std::vector<WidgetReport> g_widgets;  // the frame being drawn; main thread only

WidgetReport make_report(Role role, std::string_view label, ImVec2 min, ImVec2 max) {
  WidgetReport r;
  r.role = role;
  r.label = std::string(label);
  r.min = min;
  r.max = max;
  return r;
}

}  // namespace

void report_item(Role role, std::string_view label, std::optional<bool> checked,
                 std::optional<std::string_view> value) {
  ImGuiContext& g = *GImGui;
  WidgetReport r = make_report(role, label, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
  r.enabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
  r.checked = checked;
  if (value) r.value = std::string(*value);
  r.focused = g.ActiveId != 0 && g.ActiveId == g.LastItemData.ID;
  g_widgets.push_back(std::move(r));
}

void report_area(Role role, std::string_view label, ImVec2 min, ImVec2 max) {
  g_widgets.push_back(make_report(role, label, min, max));
}

void begin_widget_tree() { g_widgets.clear(); }

std::vector<WidgetReport> end_widget_tree() { return std::exchange(g_widgets, {}); }

FrameRecord record_frame(std::vector<WidgetReport> widgets, const GuiApp& app, std::uint64_t frame) {
  FrameRecord f;
  f.widgets = std::move(widgets);
  f.dialog = std::string(dialog_name(app.dialog));
  f.busy = app.busy;
  f.error = app.error;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  f.width = static_cast<int>(size.x);
  f.height = static_cast<int>(size.y);
  f.frame = frame;
  return f;
}

std::string frame_json(const FrameRecord& f) {
  nlohmann::json widgets = nlohmann::json::array();
  for (const WidgetReport& w : f.widgets) {
    nlohmann::json j;
    j["role"] = std::string(role_name(w.role));
    j["label"] = w.label;
    j["value"] = w.value ? nlohmann::json(*w.value) : nlohmann::json();
    j["enabled"] = w.enabled;
    j["checked"] = w.checked ? nlohmann::json(*w.checked) : nlohmann::json();
    j["focused"] = w.focused;
    j["rect"] = {w.min.x, w.min.y, w.max.x - w.min.x, w.max.y - w.min.y};
    widgets.push_back(std::move(j));
  }
  nlohmann::json out;
  out["frame"] = f.frame;
  out["width"] = f.width;
  out["height"] = f.height;
  out["dialog"] = f.dialog;
  out["busy"] = f.busy;
  out["error"] = f.error;
  out["widgets"] = std::move(widgets);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace klov
