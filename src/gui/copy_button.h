// The button that copies a text to the clipboard, shared by the main page and the
// address book: "Copy", or "Copied" for 1.5 s after that text was copied.
#pragma once

#include <string_view>

namespace klov {

class GuiApp;

// At least 76 points wide. True in the frame in which it was clicked (the text is copied
// then).
bool copy_button(GuiApp& app, std::string_view text);

}  // namespace klov
