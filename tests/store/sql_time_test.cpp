#include "store/sql_time.h"

#include <gtest/gtest.h>

#include <optional>

namespace tunelark::store {
namespace {

using namespace std::chrono;

// DATETIME columns hold the years 1000 to 9999, but the clock's nanoseconds reach only about
// 292 years either side of 1970; and a sign is never a digit of a date-time.
TEST(SqlTimeTest, ReadsOnlyDigitsAndTimesWithinTheClock) {
  auto at = [](int y, unsigned m, unsigned d, microseconds time) {
    return std::optional<TimePoint>(sys_days(year(y) / m / d) + time);
  };
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"2024-01-02 03:04:05", at(2024, 1, 2, 3h + 4min + 5s)},
      {"2024-01-02 03:04:05.5", at(2024, 1, 2, 3h + 4min + 5s + 500ms)},
      {"2024-01-02 03:04:05.123456", at(2024, 1, 2, 3h + 4min + 5s + 123456us)},
      {"2262-04-11 23:47:15.999999", at(2262, 4, 11, 23h + 47min + 15s + 999999us)},
      {"2262-04-11 23:47:16", std::nullopt},
      {"9999-12-31 23:59:59", std::nullopt},
      {"1000-01-01 00:00:00", std::nullopt},
      {"2024-01-02 -1:04:05", std::nullopt},
      {"2024-01-02 03:-4:05", std::nullopt},
      {"2024-01-02 03:04:05.-1", std::nullopt},
      {"-024-01-02 03:04:05", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSqlTime(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tunelark::store
