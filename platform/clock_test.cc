#include "platform/clock.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace qm::clock_test {

// Stored times are whole seconds, truncated, never negative.
TEST(Clock, UnixSecondsTruncateAndStopAtTheEpoch) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point at;
    std::int64_t want;
  } cases[] = {
      {testing::utc(2026, 12, 31, 23, 59, 59, milliseconds(999)), 1798761599},
      {system_clock::time_point{}, 0},
      {system_clock::time_point{} + milliseconds(999), 0},
      {system_clock::time_point{} - milliseconds(1), 0},
      {testing::utc(1969, 12, 31, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    testing::ManualClock clock(c.at);
    EXPECT_EQ(unix_seconds(clock), c.want) << c.want;
  }
}

TEST(Clock, UnixNanosecondsKeepTheClocksPrecisionAndStopAtTheEpoch) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point at;
    std::int64_t want;
  } cases[] = {
      {testing::utc(2026, 12, 31, 23, 59, 59) + nanoseconds(123'456'789), 1798761599'123'456'789},
      {system_clock::time_point{} + nanoseconds(1), 1},
      {system_clock::time_point{}, 0},
      {system_clock::time_point{} - nanoseconds(1), 0},
      {testing::utc(1969, 12, 31, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    testing::ManualClock clock(c.at);
    EXPECT_EQ(unix_nanoseconds(clock), c.want) << c.want;
  }
}

}  // namespace qm::clock_test
