// The window's typeface, Red Hat Display, in three weights embedded in the program and
// rasterised with FreeType at every size the window draws. A family is a weight; the text
// styles name the (family, size) pairs that plain widgets use.
//
// The embedded faces hold Latin only. Behind them in every family stand fallback faces
// read from the system's font packages (DejaVu Sans for Greek, Cyrillic and many other
// scripts, Droid Sans Fallback for CJK); their glyphs are baked only for the characters
// that shown texts asked for (note_shown_text), and the atlas is rebuilt between frames
// when one is new. A character no face holds draws as the replacement mark U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace klov {

enum class FontFamily { Proportional, Bold, Black };  // weights 500, 700 and 900
enum class TextStyle { Small, Body, Button, Monospace, Heading };

struct FontSpec {
  FontFamily family;
  float size;  // points
};

FontSpec text_style(TextStyle style);

// Adds every font of the window to the current context's atlas, rasterised with the
// FreeType builder, and makes the Body style the default font. The atlas is built here.
// The fallback faces are read from the system once per process; a missing one is
// skipped (a line on the standard error names the package that brings it).
void install_fonts();

// The text is drawn this frame in the current font (or in `f`): a character outside
// the atlas is noted for the next rebuild. Inside a frame.
void note_shown_text(std::string_view text);
void note_shown_text(ImFont* f, std::string_view text);

// Between frames (after Render, before the next NewFrame): when a shown text asked for
// characters the atlas lacks, builds it again with them and returns true; the renderer
// must then upload the atlas anew, and the frame just laid out is better not shown.
bool rebuild_fonts_for_shown_text();

// The fallback faces found on this system, by path.
std::vector<std::string> fallback_font_files();

// The font of that family and size; a size the window never uses gives the family's
// nearest one.
ImFont* font(FontFamily family, float size);
inline ImFont* font(FontSpec spec) { return font(spec.family, spec.size); }
inline ImFont* font(TextStyle style) { return font(text_style(style)); }

// Draws with the font until the object ends.
class ScopedFont {
 public:
  explicit ScopedFont(ImFont* f) { ImGui::PushFont(f); }
  explicit ScopedFont(FontSpec spec) : ScopedFont(font(spec)) {}
  explicit ScopedFont(TextStyle style) : ScopedFont(font(style)) {}
  ~ScopedFont() { ImGui::PopFont(); }
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
};

}  // namespace klov
