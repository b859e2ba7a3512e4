#include "base/rfc3339.h"

#include "base/clock.h"

namespace tunelark {
namespace {

bool readDigits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t Rfc3339Time::unixSeconds() const {
  using namespace std::chrono;
  auto days = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                      std::chrono::day(day)))
                  .time_since_epoch()
                  .count();
  return ((std::int64_t{days} * 24 + hour) * 60 + minute) * 60 + second - offsetSeconds;
}

std::optional<std::chrono::system_clock::time_point> Rfc3339Time::instant() const {
  std::int64_t seconds = unixSeconds();
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max());
  if (seconds >= kMax.count() || seconds <= -kMax.count()) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

std::optional<Rfc3339Time> parseRfc3339Time(std::string_view text, Rfc3339Form form) {
  Rfc3339Time time;
  int month = 0;
  int day = 0;
  if (!readDigits(text, 0, 4, time.year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && !(form.lowerCaseLetters && text[10] == 't')) ||
      !readDigits(text, 11, 2, time.hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, time.minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, time.second)) {
    return std::nullopt;
  }
  time.month = static_cast<unsigned>(month);
  time.day = static_cast<unsigned>(day);
  std::chrono::year_month_day date{std::chrono::year(time.year), std::chrono::month(time.month),
                                   std::chrono::day(time.day)};
  if (!date.ok() || time.hour > 23 || time.minute > 59 ||
      time.second > (form.leapSecond ? 60 : 59)) {
    return std::nullopt;
  }

  size_t at = 19;
  if (text[at] == '.') {
    size_t digits = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) time.nanoseconds = time.nanoseconds * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) time.nanoseconds *= 10;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || (form.lowerCaseLetters && zone == "z")) return time;
  int hours = 0;
  int minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, hours) ||
      zone[3] != ':' || !readDigits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
    return std::nullopt;
  }
  time.offsetSeconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return time;
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339Instant(std::string_view text,
                                                                         Rfc3339Form form) {
  auto time = parseRfc3339Time(text, form);
  if (!time) return std::nullopt;
  return time->instant();
}

}  // namespace tunelark
