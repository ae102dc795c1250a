#include "gui/menu_bar.h"

#include <imgui.h>

#include <cmath>

#include "gui/a11y.h"
#include "gui/gui_app.h"
#include "gui/panels.h"
#include "gui/separator.h"
#include "platform/folder_opener.h"

namespace klov {
namespace {

// A menu title, reported with the place the toolkit gives it in the bar (its own last
// item is the drop-down's window once the menu is open).
bool menu(const char* title) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(title);
  const float lead = std::floor(ImGui::GetStyle().ItemSpacing.x * 0.5f);
  const bool open = ImGui::BeginMenu(title);
  report_area(Role::Menu, title, ImVec2(at.x + lead, at.y), ImVec2(at.x + lead + size.x, at.y + size.y));
  return open;
}

bool item(const char* text) {
  const bool clicked = ImGui::MenuItem(text);
  report_item(Role::MenuItem, text);
  return clicked;
}

}  // namespace

void top_panel(GuiApp& app) {
  if (!ImGui::BeginMenuBar()) return;
  menu_bar(app);
  ImGui::EndMenuBar();
}

void menu_bar(GuiApp& app) {
  if (menu("File")) {
    file_menu(app);
    ImGui::EndMenu();
  }
  if (menu("Settings")) {
    settings_menu(app);
    ImGui::EndMenu();
  }
  if (menu("Help")) {
    help_menu(app);
    ImGui::EndMenu();
  }
}

void file_menu(GuiApp& app) {
  if (item("Show recovery phrase\u2026")) app.open_dialog(Dialog::RecoveryWarning{});
  if (item("Restore from recovery phrase\u2026")) app.open_dialog(Dialog::Restore{});
  // Nothing is shown when the folder cannot be opened: the user sees the folder or not.
  if (item("Open data folder")) (void)open_folder(app.node->data_dir);
  separator();
  // The same command the status refresher sends when the node stops.
  if (item("Exit") && app.window) app.window->request_close();
}

void settings_menu(GuiApp& app) {
  const bool on = app.node->miner.generate.load();
  // The label's promise is kept whatever the flag holds by the time of the click.
  if (item(on ? "Stop mining" : "Start mining")) {
    app.node->miner.generate.store(!on);
    app.generate = !on;
    app.save_settings();
  }
  separator();
  if (item(app.view.wallet_encrypted ? "Change passphrase\u2026" : "Set a passphrase\u2026"))
    app.open_dialog(Dialog::Passphrase{});
  if (item("Options\u2026")) app.open_dialog(Dialog::Options{});
}

void help_menu(GuiApp& app) {
  if (item("Connections")) app.open_dialog(Dialog::Connections{});
  if (item("About Klov")) app.open_dialog(Dialog::About{});
}

}  // namespace klov
