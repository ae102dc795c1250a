// The clipboard's text read from the X server over a connection of the program's own,
// so that each copy the program makes of it can be wiped: the reply that carried it, and
// the connection's read buffer. The toolkit's own reading leaves those in freed memory,
// and a pasted recovery phrase or passphrase is a secret.
#pragma once

#include <cstdint>
#include <optional>

#include "gui/secret_text.h"

namespace klov {

// The largest text pasted; a larger one pastes nothing.
inline constexpr std::uint32_t kLargestPaste = 1 << 20;

// The CLIPBOARD selection as UTF-8, asked of its owner on the display that DISPLAY names.
// Empty when nobody holds the clipboard, its owner offers no UTF-8 text of at most
// kLargestPaste bytes, or it does not answer within a second. None when this way cannot
// read it: no X display, or the clipboard is held by a window of the connection that
// made `toolkit_window` (only that connection's own event loop can answer for it, and it
// is waiting for this call). Main thread only; blocks for the owner's answer.
std::optional<SecretText> read_x11_clipboard(std::uint32_t toolkit_window);

}  // namespace klov
