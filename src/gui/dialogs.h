// The contents of the modal dialog window: one function per Dialog variant, dispatched by
// dialog_window. A dialog never closes itself: it sets the close request or names the
// next dialog, and the frame then calls GuiApp::open_dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/dialog.h"

namespace klov {

class GuiApp;

// A dialog's two ways to ask the frame for something, reset every frame.
struct DialogRequests {
  bool close = false;
  std::optional<Dialog> next;  // wins over close
};

// The open dialog's contents, 520 points wide. Nothing for None. What a branch draws
// before end_dialog_contents scrolls when the window is too short for it; its buttons
// stay in view, so the dialog fits the window at any size.
void dialog_window(GuiApp& app, Dialog& dialog, DialogRequests& requests);
// Every branch calls it once, after its contents and before its closing button or
// button row: it ends the scrolled part and adds the 6 points above the buttons.
void end_dialog_contents();

// One per variant; each is drawn by the file named after its dialog.
void dialog_body(GuiApp& app, Dialog::Send& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Review& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Sent& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::AddressBook& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Options& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Connections& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::About& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::TransactionDetails& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::RecoveryWarning& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::RecoveryWords& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Passphrase& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Restore& dialog, DialogRequests& requests);
void dialog_body(GuiApp& app, Dialog::Notice& dialog, DialogRequests& requests);

// An address as the Address book shows it: its first 18 characters, "…" and its last
// 10; a text of 28 characters or fewer as it is.
std::string short_address(std::string_view address);

// The content width of every dialog.
inline constexpr float kDialogWidth = 520.0f;

}  // namespace klov
