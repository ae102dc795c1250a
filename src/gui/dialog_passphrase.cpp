// Passphrase: sets a first passphrase or changes it. Both new texts must match byte for
// byte; the current and the new one are then moved into the worker, which seals the seed.
#include <imgui.h>

#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/widgets.h"

namespace klov {
namespace {

void secret_row(std::string_view name, SecretText& text) {
  grey_label(name);
  text_field(text, "").password().labelled(name).show();
}

void passphrase_form(GuiApp& app, DialogRequests& requests) {
  if (app.busy) {
    action_button(false, "Encrypting\xe2\x80\xa6");
  } else if (action_button(!app.new_passphrase.empty(), "Set passphrase")) {
    if (!same_text(app.new_passphrase, app.new_passphrase_again)) {
      app.error = "The two new passphrases are different.";
      app.new_passphrase.wipe();
      app.new_passphrase_again.wipe();
    } else {
      app.new_passphrase_again.wipe();
      start_set_passphrase_task(app, app.passphrase.take(), app.new_passphrase.take());
    }
  }
  ImGui::SameLine();
  requests.close = plain_button("Cancel");
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Passphrase&, DialogRequests& requests) {
  const bool encrypted = app.view.wallet_encrypted;
  heading(encrypted ? "Change passphrase" : "Set a passphrase");
  grey_label(
      "The passphrase encrypts your wallet file and is needed to send. Write down your recovery "
      "phrase first, in case you forget it.");
  if (encrypted) secret_row("Current passphrase", app.passphrase);
  secret_row("New passphrase", app.new_passphrase);
  secret_row("New passphrase again", app.new_passphrase_again);
  bold_label(app.error);
  end_dialog_contents();
  passphrase_form(app, requests);
}

}  // namespace klov
