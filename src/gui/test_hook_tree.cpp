// The widget tree of the test build: what every widget of a frame reported.
#include <imgui.h>
#include <imgui_internal.h>

#include <charconv>

#include "crypto/secret.h"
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

// The words of the recovery phrase are labels too: the tree's copies of every text are
// wiped before their memory goes back, so that they outlive the dialog in no freed block.
void wipe_widget_tree(std::vector<WidgetReport>& widgets) {
  for (WidgetReport& w : widgets) {
    wipe_string(w.label);
    if (w.value) wipe_string(*w.value);
  }
  widgets.clear();
}

void begin_widget_tree() { wipe_widget_tree(g_widgets); }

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
  // Written straight into one block reserved for the longest text these reports can
  // make, so that no partial copy of a label is left behind by the text growing.
  std::size_t bound = 256 + 6 * (f.dialog.size() + f.error.size());
  for (const WidgetReport& w : f.widgets)
    bound += 256 + 6 * (w.label.size() + (w.value ? w.value->size() : 0));
  std::string out;
  out.reserve(bound);
  auto text = [&out](std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c >= 0x80) {
        // Whole UTF-8 sequences pass; a broken one becomes U+FFFD.
        const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool whole = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; whole && k < n; ++k)
          whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!whole) {
          out += "\\ufffd";
          ++i;
          continue;
        }
        out.append(s.substr(i, n));
        i += n;
        continue;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    out += '"';
  };
  auto number = [&out](double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  };
  auto flag = [&out](bool b) { out += b ? "true" : "false"; };
  out += "{\"frame\":" + std::to_string(f.frame) + ",\"width\":" + std::to_string(f.width) +
         ",\"height\":" + std::to_string(f.height) + ",\"dialog\":";
  text(f.dialog);
  out += ",\"busy\":";
  flag(f.busy);
  out += ",\"error\":";
  text(f.error);
  out += ",\"widgets\":[";
  for (std::size_t i = 0; i < f.widgets.size(); ++i) {
    const WidgetReport& w = f.widgets[i];
    if (i) out += ',';
    out += "{\"role\":";
    text(role_name(w.role));
    out += ",\"label\":";
    text(w.label);
    out += ",\"value\":";
    if (w.value) text(*w.value);
    else out += "null";
    out += ",\"enabled\":";
    flag(w.enabled);
    out += ",\"checked\":";
    if (w.checked) flag(*w.checked);
    else out += "null";
    out += ",\"focused\":";
    flag(w.focused);
    out += ",\"rect\":[";
    number(w.min.x);
    out += ',';
    number(w.min.y);
    out += ',';
    number(w.max.x - w.min.x);
    out += ',';
    number(w.max.y - w.min.y);
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace klov
