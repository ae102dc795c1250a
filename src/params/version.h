// The program's version text: shown by "getinfo" and written into the coinbase data of
// every block this node mines ("klov " and the version).
#pragma once

#include <string_view>

namespace klov {

inline constexpr std::string_view KLOV_VERSION = "0.5.9";

}  // namespace klov
