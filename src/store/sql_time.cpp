/*
 * Converts between the server's date-time text and TimePoint, in both directions. Neither
 * direction applies a time zone: the text is taken and written as UTC, which fits sessions running
 * at '+00:00'. Parsing checks shape, then calendar, then clock range, and yields nothing at the
 * first mismatch; formatting writes six fraction digits, so finer parts of a TimePoint are lost on
 * a round trip.
 */
#include "store/sql_time.h"

#include <charconv>

#include <fmt/format.h>

namespace tunelark::store {
namespace {

// `digits` must be at least 1, since the first character is read before parsing.
bool readNumber(std::string_view text, size_t at, size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  const char* begin = text.data() + at;
  // Digits only: std::from_chars would also take a minus sign, and "-1" is no hour.
  if (*begin < '0' || *begin > '9') return false;
  auto [end, ec] = std::from_chars(begin, begin + digits, out);
  // from_chars stops at the first non-digit, so "1a" ends early and is refused.
  return ec == std::errc() && end == begin + digits;
}

}  // namespace

std::optional<TimePoint> parseSqlTime(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || !readNumber(text, 0, 4, year) || !readNumber(text, 5, 2, month) ||
      !readNumber(text, 8, 2, day) || !readNumber(text, 11, 2, hour) ||
      !readNumber(text, 14, 2, minute) || !readNumber(text, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Refuses 2024-02-30, and also the zero date "0000-00-00", whose month is 0.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  microseconds fraction{0};
  if (text.size() > 19) {
    std::string_view digits = text.substr(20);
    if (text[19] != '.' || digits.empty() || digits.size() > 6) return std::nullopt;
    int value = 0;
    if (!readNumber(digits, 0, digits.size(), value)) return std::nullopt;
    // Scales to microseconds: ".5" gives 5, then 500000.
    for (size_t i = digits.size(); i < 6; ++i) value *= 10;
    fraction = microseconds(value);
  }
  // DATETIME reaches the year 9999; the clock's nanoseconds only about 292 years either side
  // of 1970.
  seconds since =
      sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  // Compared in seconds, before the cast that could overflow; the spare second leaves room for the
  // fraction.
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (since > kLimit || since < -kLimit) return std::nullopt;
  return TimePoint(duration_cast<system_clock::duration>(since) + fraction);
}

std::string formatSqlTime(TimePoint time) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps times before 1970 right: one microsecond before the epoch
  // becomes 1969-12-31 23:59:59.999999.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date(day);
  hh_mm_ss clock(micros - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace tunelark::store
