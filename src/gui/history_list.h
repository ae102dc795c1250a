// The history section of the main page: the four filter tabs, a separator, the column
// header and a scrolled table of the rows that pass the filter (only the visible lines
// are laid out), or a short text when none passes. A click on a line opens its details.
#pragma once

namespace klov {

class GuiApp;

inline constexpr float kHistoryLineHeight = 32.0f;

// Where the lines scroll: in a scroll area of their own that fills the rest of the page,
// or with the page, whose own scroll area holds them (the lines then follow on directly).
enum class HistoryScroll { OwnArea, WithPage };

// Continues the page below the notices. Returns where the lines (or the empty text)
// begin: the cursor's y in the current window, before any of them.
float history_section(GuiApp& app, HistoryScroll scroll);

}  // namespace klov
