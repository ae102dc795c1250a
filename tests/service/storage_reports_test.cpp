/*
 * Plays a timed script of failures and successes through one StorageReports and checks which calls
 * give back a line to print. The steps must run in order on the same object, since each answer
 * depends on the calls before it. Times are handed in as offsets from a fixed start, so nothing
 * sleeps.
 */
#include "service/storage_reports.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

using namespace std::chrono_literals;

TEST(StorageReports, OneLineWhenAFailureStartsThenOneAMinute) {
  const StorageReports::Clock::time_point t0{1h};
  const struct {
    const char* event;  // "fail" or "ok"
    StorageReports::Clock::duration at;
    const char* line;  // nullptr: nothing printed
  } steps[] = {
      {"ok", 0s, nullptr},                            // nothing failed yet
      {"fail", 0s, "storage failure: disk full"},     // the failure starts
      {"fail", 1ms, nullptr},
      {"fail", 59s, nullptr},
      {"fail", 60s, "storage failure: disk full"},    // a minute on, a reminder
      {"fail", 119s, nullptr},
      {"ok", 119s, "storage works again"},
      {"ok", 119s, nullptr},
      {"fail", 120s, "storage failure: disk full"},  // a new failure starts at once
      {"fail", 121s, nullptr},
  };
  StorageReports reports;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.event) + " at " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()) + " ms");
    const std::optional<std::string> line = std::string_view(step.event) == "fail"
                                                ? reports.failed("disk full", t0 + step.at)
                                                : reports.worked();
    EXPECT_EQ(line, step.line ? std::optional<std::string>(step.line) : std::nullopt);
  }
  // The script ends with failures at 120s and 121s and no success after them, so the failure still
  // stands although the last call gave no line.
  EXPECT_TRUE(reports.failing());
}

}  // namespace
}  // namespace klov
