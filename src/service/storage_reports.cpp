#include "service/storage_reports.h"

namespace klov {

std::optional<std::string> StorageReports::failed(std::string_view text, Clock::time_point now) {
  if (failing_ && now - last_line_ < kRepeat) return std::nullopt;
  failing_ = true;
  last_line_ = now;
  return "storage failure: " + std::string(text);
}

std::optional<std::string> StorageReports::worked() {
  if (!failing_) return std::nullopt;
  failing_ = false;
  return std::string(kStorageWorksAgainText);
}

}  // namespace klov
