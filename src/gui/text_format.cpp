/*
 * Formats into a stack buffer first, and straight into the string only when the result is too long
 * for it.
 */
#include "gui/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace klov {

std::string format_text(const char* pattern, ...) {
  char small[128];
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The first pass uses up args, so a second one needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, pattern, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // n leaves out the terminator: 127 characters fit, 128 do not.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, pattern, again);
  }
  va_end(again);
  return out;
}

}  // namespace klov
