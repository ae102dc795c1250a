/*
 * Turns what LastingFailure decides into text, giving nothing when there is no line to print; the
 * printing is the caller's.
 */
#include "service/storage_reports.h"

namespace klov {

std::optional<std::string> StorageReports::failed(std::string_view text, Clock::time_point now) {
  if (!lasting_.failed(now)) return std::nullopt;
  return "storage failure: " + std::string(text);
}

std::optional<std::string> StorageReports::worked() {
  if (!lasting_.worked()) return std::nullopt;
  return std::string(kStorageWorksAgainText);
}

}  // namespace klov
