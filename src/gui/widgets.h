// The small widgets that every page and dialog shares: labels in the window's colours
// and fonts, the heading, the white action button, the plain button, and the passphrase
// field drawn only for an encrypted wallet. Each reports itself to the accessibility
// output; none keeps state between frames. Called inside a frame, on the window thread.
#pragma once

#include <optional>
#include <string_view>

#include <imgui.h>

#include "gui/fonts.h"
#include "gui/text_field.h"

namespace klov {

class GuiApp;

// The error line of a form: nothing at all (no spacing either) for an empty text, else
// the text in white, "bold" at 14.0, wrapping at the available width.
void bold_label(std::string_view text);
// Explanations, field labels and row names: grey, the Body style, wrapping.
void grey_label(std::string_view text);
// A label of the given font and colour; wraps at the available width when asked.
void label(std::string_view text, FontSpec font, ImU32 colour, bool wrap = false);
// One line of at most `room` points: a longer text is cut and ends with "…". The
// accessibility output is given the whole text.
void clipped_label(std::string_view text, FontSpec font, ImU32 colour, float room);
// The dialog's title: the Heading style ("black" at 24.0), white.
void heading(std::string_view text);

// A white button with black text in "bold" at 14.5 and no outline, framed whatever the
// theme says. A disabled one is drawn in the toolkit's disabled look and never reports
// a click. True in the frame in which it was clicked (or activated from the keyboard).
bool action_button(bool enabled, std::string_view text);
// "Cancel", "Back", "Copy" and the like: the theme's look for each state, the Button
// text style; at least min_width wide and, when max_width is given, at most that wide,
// a longer text cut with "…" (the accessibility output is given the whole text).
bool plain_button(std::string_view text, bool enabled = true, float min_width = 0.0f,
                  float max_width = 0.0f);

// For an encrypted wallet (the frame's view): the grey label "Wallet passphrase" and a
// password field on GuiApp::passphrase; nothing otherwise.
void passphrase_field(GuiApp& app);

// Vertical space; a negative one pulls the next item up.
void space(float points);

}  // namespace klov
