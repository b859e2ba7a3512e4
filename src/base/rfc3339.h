// The service's one reader of RFC 3339 date-times ("2021-08-15T10:11:12.5Z",
// "2021-08-15T22:11:12+12:00"): four-digit year, digits only (no signs), an optional fraction
// of at least one digit (finer than nanoseconds read and dropped), an offset "+HH:MM" or
// "-HH:MM" below a day when not "Z". Where its callers differ, they say so by the
// Rfc3339Form they pass: the letters "t" and "z" in lower case, which RFC 3339 allows, and a
// 60th second (counted as the first second of the next minute). Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tunelark {

// A date-time as it was written: the wall-clock reading at the writer's offset.
struct Rfc3339Time {
  int year = 1;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;
  // East of UTC, in seconds.
  int offsetSeconds = 0;

  // Seconds since 1970-01-01 UTC, without the fraction; exact for every year.
  std::int64_t unixSeconds() const;
  // The instant, or nothing when the clock cannot represent it.
  std::optional<std::chrono::system_clock::time_point> instant() const;
};

// What a reader takes beyond the plain form (upper-case letters, seconds up to 59).
struct Rfc3339Form {
  bool lowerCaseLetters = false;
  bool leapSecond = false;
};

// The fields of the text, or nothing when it is no RFC 3339 date-time as above.
std::optional<Rfc3339Time> parseRfc3339Time(std::string_view text, Rfc3339Form form = {});

// The instant of the text; nothing when it is none or lies beyond the clock.
std::optional<std::chrono::system_clock::time_point> parseRfc3339Instant(std::string_view text,
                                                                         Rfc3339Form form = {});

}  // namespace tunelark
