// Stand-ins for the pages that are still to come: the panels stay empty, and what the
// dialogs use of the pages (status_texts.h, history_texts.h, copy_button.h) is written to
// the pages' rules. Each goes when its own file arrives.
#include "gui/copy_button.h"
#include "gui/history_texts.h"
#include "gui/status_texts.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "gui/gui_app.h"
#include "gui/panels.h"
#include "gui/widgets.h"

namespace klov {

void top_panel(GuiApp&) {
  // ImGui allows EndMenuBar only after a BeginMenuBar that returned true.
  if (ImGui::BeginMenuBar()) ImGui::EndMenuBar();
}
void status_bar(GuiApp&) {}
void central_page(GuiApp&) {}

std::string format_hash_rate(double rate) {
  // snprintf cuts off what does not fit, so even an enormous rate stays inside the buffer.
  char out[48];
  if (rate >= 1e9) std::snprintf(out, sizeof out, "%.2f GH/s", rate / 1e9);
  else if (rate >= 1e6) std::snprintf(out, sizeof out, "%.2f MH/s", rate / 1e6);
  else if (rate >= 1e3) std::snprintf(out, sizeof out, "%.2f kH/s", rate / 1e3);
  else std::snprintf(out, sizeof out, "%.0f H/s", rate);
  return out;
}

namespace {

// The short text of the time until a mined coin with c confirmations unlocks.
std::string unlock_countdown(std::uint32_t c, double block_interval) {
  // From 100 confirmations on, one block is still counted, which keeps the difference from
  // reaching zero or going negative. With c = 10 and 600 s per block, 90 blocks are left: 900
  // minutes, shown as "in 15h".
  const double blocks = c >= 100 ? 1.0 : 100.0 - c;
  // The clamp keeps the conversion to an integer below in range.
  const double m = std::clamp(std::round(block_interval * blocks / 60.0), 0.0, 4294967295.0);
  const auto minutes = static_cast<std::uint64_t>(m);
  if (minutes <= 59) return "in " + std::to_string(minutes == 0 ? 1 : minutes) + "m";
  // Adding half a unit before the division rounds to the nearest: 89 minutes give 1h, 90 give 2h.
  // Hours run up to 2879 minutes (48h); from 2880 on it is days, starting at 2d.
  if (minutes <= 2879) return "in " + std::to_string((minutes + 30) / 60) + "h";
  return "in " + std::to_string((minutes + 720) / 1440) + "d";
}

}  // namespace

// The first match wins, so a dead row says "Failed" whatever its confirmations, and an immature
// one never reaches the "/6" count. Without a block interval no time can be estimated, hence the
// plain "Locked".
std::string tx_status_text(const HistoryRow& row, std::optional<double> block_interval) {
  if (row.dead) return "Failed";
  if (row.confirmations == 0) return "Processing";
  if (!row.mature && !block_interval) return "Locked";
  if (!row.mature) return "Unlocks " + unlock_countdown(row.confirmations, *block_interval);
  if (row.confirmations < 6) return std::to_string(row.confirmations) + "/6 confirmed";
  return "Confirmed";
}

std::string date_text(std::uint64_t time) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A larger value would change in the cast to time_t and show a wrong date.
  if (time > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "";
  const auto t = static_cast<std::time_t>(time);
  std::tm local{};
  // The month is checked because it indexes kMonths next.
  if (!localtime_r(&t, &local) || local.tm_mon < 0 || local.tm_mon > 11) return "";
  char out[40];
  std::snprintf(out, sizeof out, "%02d %s %04lld  %02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                static_cast<long long>(local.tm_year) + 1900, local.tm_hour, local.tm_min);
  return out;
}

bool copy_button(GuiApp& app, std::string_view text) {
  // The text is compared too, so copying one text leaves the buttons of other texts at "Copy". The
  // steady clock keeps the 1.5 s independent of changes to the system time.
  const bool copied =
      app.last_copied && app.last_copied->first == text &&
      std::chrono::duration<float>(std::chrono::steady_clock::now() - app.last_copied->second)
              .count() < 1.5f;
  // ImGui tells buttons apart by their ID; with the text in it, several copy buttons with the same
  // label can stand in one window.
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = plain_button(copied ? "Copied" : "Copy", true, 76.0f);
  ImGui::PopID();
  if (clicked) app.copy_to_clipboard(text);
  return clicked;
}

void GuiApp::copy_to_clipboard(std::string_view text) {
  // The clipboard call needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  ImGui::SetClipboardText(copy.c_str());
  last_copied.emplace(copy, std::chrono::steady_clock::now());
}

}  // namespace klov
