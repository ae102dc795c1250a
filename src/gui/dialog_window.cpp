#include <array>
#include <type_traits>

#include "gui/dialogs.h"

namespace klov {

std::string_view dialog_name(const Dialog& dialog) {
  static constexpr std::array<std::string_view, std::variant_size_v<Dialog::Value>> kNames = {
      "None",       "Send",        "Review",  "Sent",      "AddressBook",
      "Options",    "Connections", "About",   "TransactionDetails",
      "RecoveryWarning", "RecoveryWords", "Passphrase", "Restore", "Notice"};
  return kNames[dialog.value.index()];
}

void dialog_window(GuiApp& app, Dialog& dialog, DialogRequests& requests) {
  std::visit(
      [&](auto& d) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, Dialog::None>)
          dialog_body(app, d, requests);
      },
      dialog.value);
}

}  // namespace klov
