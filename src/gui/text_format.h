// printf-style formatting into a std::string, for the window's texts (the compiler's
// library has no std::format yet).
#pragma once

#include <string>

namespace klov {

std::string format_text(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace klov
