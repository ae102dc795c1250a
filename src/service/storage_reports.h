// Which lines a storage failure puts on standard error. A full disk fails every write,
// thousands a second; the user needs one line when it starts, a reminder while it lasts
// and one line when writes succeed again, not a line per failed write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace klov {

// The line printed once storage works again after a failure.
inline constexpr std::string_view kStorageWorksAgainText = "storage works again";

// Not thread-safe: the Node keeps it under its storage-problem lock.
class StorageReports {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a failure that lasts is printed again.
  static constexpr Clock::duration kRepeat = std::chrono::minutes(1);

  // A failed write at `now`: "storage failure: " + text when the failure starts or when
  // kRepeat has passed since the last such line, else nothing.
  std::optional<std::string> failed(std::string_view text, Clock::time_point now);
  // A write that succeeded: kStorageWorksAgainText when it ends a failure, else nothing.
  std::optional<std::string> worked();
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  Clock::time_point last_line_{};
};

}  // namespace klov
