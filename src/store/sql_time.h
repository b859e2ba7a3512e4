// Date-time values in the text form the database sends and takes, "2024-01-02 03:04:05" with
// an optional fraction of up to six digits, always in UTC (every session runs at +00:00).
// Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tunelark::store {

using TimePoint = std::chrono::system_clock::time_point;

// Nothing for a text that is not such a date-time.
std::optional<TimePoint> parseSqlTime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.ffffff" (microseconds, the finest the columns keep).
std::string formatSqlTime(TimePoint time);

}  // namespace tunelark::store
