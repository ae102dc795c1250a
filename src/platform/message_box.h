// A modal error box without an owner window, for failures that end the program.
#pragma once

#include <string>

namespace klov {

// Shows the text with the caption and an error icon and waits for OK. Returns false when
// no box could be shown (no display); the caller has already written the text elsewhere.
bool show_error_box(const std::string& caption, const std::string& text);

}  // namespace klov
