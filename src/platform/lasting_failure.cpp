/*
 * Remembers when a line was last due: failures at 0, 30 and 60 s give true, false, true.
 */
#include "platform/lasting_failure.h"

#include <utility>

namespace klov {

bool LastingFailure::failed(Clock::time_point now) {
  if (failing_ && now - last_line_ < kRepeat) return false;
  failing_ = true;
  last_line_ = now;
  return true;
}

bool LastingFailure::worked() { return std::exchange(failing_, false); }

}  // namespace klov
