#include "gui/word_wrap.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace klov {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\n'; }

}  // namespace

bool wrap_at_separators(std::span<char> text, float width, const CharWidth& char_width) {
  bool changed = false;
  const float space = char_width(U' ');
  const char* const end = text.data() + text.size();
  float line = 0.0f;  // the width taken on the current line
  bool line_has_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = i;
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t word = i;
    float word_width = 0.0f;
    while (i < text.size() && !is_separator(text[i])) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, text.data() + i, end);
      word_width += char_width(static_cast<char32_t>(c));
      i += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    const float run_width = static_cast<float>(word - run) * space;
    const bool breaks = word > run && i > word && line_has_word && line + run_width + word_width > width;
    for (std::size_t k = run; k < word; ++k) {
      const char to = breaks && k + 1 == word ? '\n' : ' ';
      changed = changed || text[k] != to;
      text[k] = to;
    }
    line = breaks ? word_width : line + run_width + word_width;
    line_has_word = line_has_word || i > word;
  }
  return changed;
}

}  // namespace klov
