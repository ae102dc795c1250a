// What the three panels of the window hold; GuiApp::update draws each inside its panel's
// frame, in this order. Each keeps no state of its own and draws from GuiApp::view.
#pragma once

namespace klov {

class GuiApp;

// The top panel: the menu bar. Its window has the toolkit's menu bar: the content opens
// it with ImGui::BeginMenuBar.
void top_panel(GuiApp& app);
// The bottom panel: the status bar.
void status_bar(GuiApp& app);
// The central panel: the main page, in the space the two other panels leave.
void central_page(GuiApp& app);

}  // namespace klov
