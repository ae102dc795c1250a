// Stand-ins for the dialogs that are still to come: each shows its name and a way out.
// Each goes when its own file arrives.
#include <imgui.h>

#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/panels.h"
#include "gui/widgets.h"

namespace klov {
namespace {

void stand_in(std::string_view title, DialogRequests& requests) {
  heading(title);
  grey_label("This part of Klov is not built yet.");
  space(6.0f);
  requests.close = plain_button("Close");
}

}  // namespace

void dialog_body(GuiApp&, Dialog::Send&, DialogRequests& r) { stand_in("Send Klov", r); }
void dialog_body(GuiApp&, Dialog::Review&, DialogRequests& r) { stand_in("Check this payment", r); }
void dialog_body(GuiApp&, Dialog::Sent&, DialogRequests& r) { stand_in("Sent", r); }
void dialog_body(GuiApp&, Dialog::AddressBook&, DialogRequests& r) { stand_in("Address book", r); }
void dialog_body(GuiApp&, Dialog::Options&, DialogRequests& r) { stand_in("Options", r); }
void dialog_body(GuiApp&, Dialog::Connections&, DialogRequests& r) { stand_in("Connections", r); }
void dialog_body(GuiApp&, Dialog::About&, DialogRequests& r) { stand_in("About Klov", r); }
void dialog_body(GuiApp&, Dialog::TransactionDetails&, DialogRequests& r) {
  stand_in("Transaction", r);
}
void dialog_body(GuiApp&, Dialog::RecoveryWarning&, DialogRequests& r) {
  stand_in("Recovery phrase", r);
}
void dialog_body(GuiApp&, Dialog::RecoveryWords&, DialogRequests& r) {
  stand_in("Write these words down", r);
}
void dialog_body(GuiApp&, Dialog::Restore&, DialogRequests& r) { stand_in("Restore a wallet", r); }

// The passphrase fields already, so that the handling of typed secrets can be tested.
void dialog_body(GuiApp& app, Dialog::Passphrase&, DialogRequests& r) {
  heading(app.view.wallet_encrypted ? "Change passphrase" : "Set a passphrase");
  if (app.view.wallet_encrypted) {
    grey_label("Current passphrase");
    text_field(app.passphrase, "").password().labelled("Current passphrase").show();
  }
  grey_label("New passphrase");
  text_field(app.new_passphrase, "").password().labelled("New passphrase").show();
  grey_label("New passphrase again");
  text_field(app.new_passphrase_again, "").password().labelled("New passphrase again").show();
  bold_label(app.error);
  space(6.0f);
  r.close = plain_button("Cancel");
}

}  // namespace klov
