// The single-line text field of every form, on a plain text or on a secret one, and the
// clean-up of the toolkit's own copies of what was typed into a secret field.
#pragma once

#include <string>
#include <string_view>

#include "gui/secret_text.h"

namespace klov {

// A described field; show() draws it.
class TextField {
 public:
  // Every character drawn as a hidden mark, nothing copied to the clipboard.
  TextField& password(bool on = true) {
    password_ = on;
    return *this;
  }
  // A field of that many lines (no hint then), as wide as the available width. Its text
  // wraps at its inner width (the margin and a scroll bar's room taken off) and scrolls
  // vertically: the spaces and line breaks between words become the lines' ends where a
  // word would not fit, and spaces elsewhere, so a line break typed there separates words
  // like a space does.
  TextField& multiline(int rows) {
    rows_ = rows;
    return *this;
  }
  // The field's name for the accessibility output (its label); the hint without it.
  TextField& labelled(std::string_view name) {
    name_ = name;
    return *this;
  }
  // As wide as the available width, inner margin 10 x 8, the hint in the hint colour
  // while the text is empty. True in the frame in which the text changed.
  bool show();

 private:
  friend TextField text_field(std::string& buffer, std::string_view hint);
  friend TextField text_field(SecretText& buffer, std::string_view hint);
  TextField(std::string* plain, SecretText* secret, std::string_view hint)
      : plain_(plain), secret_(secret), hint_(hint) {}

  std::string* plain_;
  SecretText* secret_;
  std::string_view hint_;
  std::string_view name_;
  bool password_ = false;
  int rows_ = 0;  // 0: a single line
};

TextField text_field(std::string& buffer, std::string_view hint);
// A secret field reports no text to the accessibility output, and once it loses the
// keyboard the toolkit's copies of its text are wiped.
TextField text_field(SecretText& buffer, std::string_view hint);

// Wipes the toolkit's editing state (its copy of the text, the text as first shown, the
// undo records) and ends any editing. Called whenever the open dialog changes.
void forget_text_input();

}  // namespace klov
