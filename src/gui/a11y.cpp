/*
 * Turns a widget's role into the fixed English text for it; the views point to string literals, so
 * they never dangle.
 */
#include "gui/a11y.h"

namespace klov {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Button: return "button";
    case Role::TextField: return "text field";
    case Role::PasswordField: return "password field";
    case Role::Label: return "label";
    case Role::Heading: return "heading";
    case Role::Tab: return "tab";
    case Role::ListRow: return "list row";
    case Role::Menu: return "menu";
    case Role::MenuItem: return "menu item";
    case Role::CheckBox: return "check box";
    case Role::NumberField: return "number field";
    case Role::Image: return "image";
    case Role::Dialog: return "dialog";
  }
  // Reached only by a value outside the enumeration, since every role returns above.
  return "unknown";
}

}  // namespace klov
