// The contents of the modal dialog window: one function per Dialog variant, dispatched by
// dialog_window. A dialog never closes itself: it sets the close request or names the
// next dialog, and the frame then calls GuiApp::open_dialog.
#pragma once

#include <optional>

#include "gui/dialog.h"

namespace klov {

class GuiApp;

// A dialog's two ways to ask the frame for something, reset every frame.
struct DialogRequests {
  bool close = false;
  std::optional<Dialog> next;  // wins over close
};

// The open dialog's contents, 520 points wide. Nothing for None.
void dialog_window(GuiApp& app, Dialog& dialog, DialogRequests& requests);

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

// The content width of every dialog.
inline constexpr float kDialogWidth = 520.0f;

}  // namespace klov
