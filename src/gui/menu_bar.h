// The menu bar of the top panel: "File", "Settings" and "Help", side by side from the left.
// Each label is chosen anew in every frame, from the node's mining flag or from the frame's
// view, and each item acts in the frame in which it is clicked; a click anywhere closes
// the open drop-down, as the toolkit's menus do.
#pragma once

namespace klov {

class GuiApp;

// Inside an open menu bar: the three menus.
void menu_bar(GuiApp& app);
// The drop-downs' contents, drawn only while their menu is open.
void file_menu(GuiApp& app);
void settings_menu(GuiApp& app);
void help_menu(GuiApp& app);

}  // namespace klov
