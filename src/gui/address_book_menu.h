// The pay-to row of the Send form: the "Address book" drop-down of saved contacts beside
// the pay-to field. A pick replaces the pay-to text with the contact's full address.
#pragma once

namespace klov {

class GuiApp;

// One row, inside the Send form, right under its "Pay to" label. Takes no lock: the
// contacts come from the frame's status view.
void address_book_menu(GuiApp& app);

}  // namespace klov
