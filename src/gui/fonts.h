// The window's typeface, Red Hat Display, in three weights embedded in the program and
// rasterised with FreeType at every size the window draws. A family is a weight; the text
// styles name the (family, size) pairs that plain widgets use.
#pragma once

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
void install_fonts();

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
