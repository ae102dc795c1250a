// Send: recipient, amount, note and, for an encrypted wallet, the passphrase. "Review
// payment" checks the amount here and hands the rest to the worker that builds and
// signs the payment; its result opens the Review dialog or shows the error below.
#include <imgui.h>

#include "gui/address_book_menu.h"
#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/widgets.h"
#include "types/amount.h"

namespace klov {
namespace {

void send_form_buttons(GuiApp& app, DialogRequests& requests) {
  if (action_button(!app.busy, app.busy ? "Signing\xe2\x80\xa6" : "Review payment")) {
    auto amount = parse_amount(app.amount);
    if (!amount) {
      app.error = amount.error();
    } else {
      // The passphrase leaves its field for the worker; the other texts stay for Back.
      start_review_payment_task(app, app.pay_to, *amount, app.note, app.passphrase.take());
    }
  }
  ImGui::SameLine();
  requests.close = plain_button("Cancel");
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Send&, DialogRequests& requests) {
  heading("Send Klov");
  grey_label("Pay to");
  address_book_menu(app);
  grey_label("Amount in KLOV");
  note_shown_text(app.amount);
  note_shown_text(app.note);
  text_field(app.amount, "0.00").labelled("Amount in KLOV").show();
  grey_label("Note (optional, only you can see it)");
  text_field(app.note, "").labelled("Note").show();
  passphrase_field(app);
  bold_label(app.error);
  end_dialog_contents();
  send_form_buttons(app, requests);
}

}  // namespace klov
