// Soft line breaks for a multi-line field that the toolkit cannot wrap: the text's own
// blanks become the breaks, so the text keeps its length and an edit in progress keeps
// its cursor and selection.
#pragma once

#include <functional>
#include <span>

namespace klov {

// A character's width, in points.
using CharWidth = std::function<float(char32_t)>;

// Lays the UTF-8 text out in lines at most `width` wide: every run of separators (spaces
// and line breaks) becomes spaces, except that a run after which the next word would run
// past the width ends in a line break instead, so the next line starts with that word.
// A word wider than the width stays whole on a line of its own. Returns whether any byte
// changed.
bool wrap_at_separators(std::span<char> text, float width, const CharWidth& char_width);

}  // namespace klov
