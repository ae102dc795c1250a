// A row of items placed by hand, left to right from its left edge and right to left from
// its right edge, each centred vertically in the row: the toolkit has no such layout of
// its own. Between consecutive items of one side lies the theme's item spacing; extra
// space adds to it. Inside a frame, on the window thread.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/fonts.h"

namespace klov {

class Row {
 public:
  // A row of that height over the available width, starting at the cursor.
  explicit Row(float height);
  // The cursor goes below the row, with the item spacing after it, as after any item.
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // The top-left corner (screen) of the next item of this size from the left, centred
  // vertically; the cursor is put there, so the toolkit's next widget lands there.
  ImVec2 left(ImVec2 size);
  // The same from the right edge leftwards.
  ImVec2 right(ImVec2 size);
  // Extra space after the last item of that side.
  void space_left(float points) { left_ += points; }
  void space_right(float points) { right_ -= points; }
  // The width left between the two sides.
  float free_width() const { return right_ - left_; }
  ImVec2 min() const { return min_; }
  float height() const { return height_; }

 private:
  ImVec2 min_;
  float width_, height_;
  float left_, right_;  // screen x of the next free place on each side
};

// The size of a text in that font, laid out without wrapping.
ImVec2 text_size(std::string_view text, FontSpec font);
// The text as one line of at most `room` points in that font: the text itself when it
// fits, else its longest beginning of whole characters that fits with "…" after it
// (only "…" when not even one character does).
std::string fit_text(std::string_view text, FontSpec font, float room);
// The size of a button of that text and font (the theme's padding, at least the
// interactive height and `min_width` wide), as the shared widgets draw it.
ImVec2 button_size(std::string_view text, FontSpec font, float min_width = 0.0f);

}  // namespace klov
