// The "Copy" button beside a text, which reads "Copied" for a moment after any copy of
// that same text, and the label rule behind it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace klov {

class GuiApp;

// How long "Copied" shows.
inline constexpr float kCopiedSeconds = 1.5f;
// At least this wide, so that the label change does not move what follows.
inline constexpr float kCopyButtonWidth = 76.0f;

using LastCopied = std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>;

// "Copied" when the last copy was of exactly this text less than 1.5 s before `now`,
// else "Copy".
std::string_view copy_label(const LastCopied& last, std::string_view text,
                            std::chrono::steady_clock::time_point now);

// A plain button with that label; a click copies the text. True in the frame of the click.
bool copy_button(GuiApp& app, std::string_view text);

}  // namespace klov
