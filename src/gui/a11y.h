// The window's accessibility output: every widget that the window draws reports its role,
// its label, whether it is enabled (and checked), and its rectangle. In the test build
// the reports of a frame make the widget tree that the window tests read (test_hook.h);
// in the program the calls cost nothing. A secret field never reports its text.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace klov {

enum class Role {
  Button,
  TextField,
  PasswordField,
  Label,
  Heading,
  Tab,
  ListRow,
  Menu,
  MenuItem,
  CheckBox,
  NumberField,
  Image,
  Dialog,
};

std::string_view role_name(Role role);

struct WidgetReport {
  Role role = Role::Label;
  std::string label;
  std::optional<std::string> value;  // the text of a non-secret text field
  bool enabled = true;
  std::optional<bool> checked;
  bool focused = false;  // the item is being edited or pressed
  ImVec2 min, max;       // window coordinates, points
};

#ifdef KLOV_GUI_TEST
// The item just submitted to the toolkit (its rectangle, its enabled and active state).
void report_item(Role role, std::string_view label, std::optional<bool> checked = std::nullopt,
                 std::optional<std::string_view> value = std::nullopt);
// An area that is not the last item, such as the dialog window.
void report_area(Role role, std::string_view label, ImVec2 min, ImVec2 max);
#else
inline void report_item(Role, std::string_view, std::optional<bool> = std::nullopt,
                        std::optional<std::string_view> = std::nullopt) {}
inline void report_area(Role, std::string_view, ImVec2, ImVec2) {}
#endif

}  // namespace klov
