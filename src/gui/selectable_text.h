// A label that wraps at the available width and whose text can be selected with the
// pointer and copied: drag over it to select, a double click selects it whole, Ctrl+C
// copies the selection. One selection exists at a time, in whichever label it was made.
// The toolkit has no such widget; its own selectable text fields do not wrap.
#pragma once

#include <imgui.h>

#include <string_view>

#include "gui/fonts.h"

namespace klov {

// In the current font. Requires: inside a frame, on the window thread.
void selectable_text(std::string_view text, ImU32 colour);

}  // namespace klov
