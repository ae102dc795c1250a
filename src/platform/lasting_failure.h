// When a failure that lasts is worth a line. A full disk fails every write, thousands a
// second; the user needs one line when the failure starts and a reminder while it lasts,
// not a line per failed try.
#pragma once

#include <chrono>

namespace klov {

// Not thread-safe: its owner keeps it under the lock of whatever fails.
class LastingFailure {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a failure that lasts is told again.
  static constexpr Clock::duration kRepeat = std::chrono::minutes(1);

  // A failed try at `now`: true when its line is due, as the failure starts or once
  // kRepeat has passed since the last line.
  bool failed(Clock::time_point now);
  // A try that worked: true when it ends a failure.
  bool worked();
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  Clock::time_point last_line_{};
};

}  // namespace klov
