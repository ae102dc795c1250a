// Sent: after a payment went into the memory pool, its txid, selectable for copying.
#include "gui/dialogs.h"
#include "gui/selectable_text.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {

void dialog_body(GuiApp&, Dialog::Sent& sent, DialogRequests& requests) {
  heading("Sent");
  grey_label(
      "Your payment is on its way through the network. It is confirmed once it is in a block, "
      "usually within about ten minutes.");
  grey_label("Transaction");
  selectable_text(sent.txid, kWhite);
  end_dialog_contents();
  requests.close = action_button(true, "Done");
}

}  // namespace klov
