// Which lines a storage failure puts on standard error: one when it starts, a reminder
// while it lasts (LastingFailure) and one line when writes succeed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/lasting_failure.h"

namespace klov {

// The line printed once storage works again after a failure.
inline constexpr std::string_view kStorageWorksAgainText = "storage works again";

// Not thread-safe: the Node keeps it under its storage-problem lock.
class StorageReports {
 public:
  using Clock = LastingFailure::Clock;

  // A failed write at `now`: "storage failure: " + text when the failure starts or when
  // LastingFailure::kRepeat has passed since the last such line, else nothing.
  std::optional<std::string> failed(std::string_view text, Clock::time_point now);
  // A write that succeeded: kStorageWorksAgainText when it ends a failure, else nothing.
  std::optional<std::string> worked();
  bool failing() const { return lasting_.failing(); }

 private:
  LastingFailure lasting_;
};

}  // namespace klov
