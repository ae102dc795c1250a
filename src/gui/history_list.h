// The history section of the main page: the four filter tabs, a separator, the column
// header and a scrolled table of the rows that pass the filter (only the visible lines
// are laid out), or a short text when none passes. A click on a line opens its details.
#pragma once

namespace klov {

class GuiApp;

inline constexpr float kHistoryLineHeight = 32.0f;

// Continues the page below the notices, filling the rest of it.
void history_section(GuiApp& app);

}  // namespace klov
