// One notice of the main page: a white-outlined box with a message in white and, when
// given, a button at its right end.
#pragma once

#include <optional>
#include <string_view>

namespace klov {

// True in the frame in which the button was clicked. A message too long for the line
// wraps inside the box.
bool notice_box(std::string_view text, std::optional<std::string_view> button = std::nullopt);

}  // namespace klov
