// The assertion of the fuzz targets: a broken property stops the run where it broke, in
// every build (assert is gone under NDEBUG).
#pragma once

#include <cstdlib>

namespace klov::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace klov::fuzz
