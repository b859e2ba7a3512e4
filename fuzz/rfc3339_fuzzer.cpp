// Feeds arbitrary text to every reader of date-times in the code: the RFC 3339 readers of
// Spotify's played_at, of MultiScrobbler's playDate and of the cached statistics snapshot, and
// the reader of the database's DATETIME text.
//
// Each reader is checked against a strict reading written here: whatever a reader accepts must
// be a well-formed date-time with the same instant, whatever is well-formed and fits the clock
// must be accepted, and a time written back out by the service's own formatter must read back
// to the same instant.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/json.h"
#include "ingest/multiscrobbler.h"
#include "platform/spotify_api.h"
#include "reads/statistics.h"
#include "store/sql_time.h"

namespace {

using tunelark::fuzz::fail;
using TimePoint = std::chrono::system_clock::time_point;

struct Reading {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;
  int offsetSeconds = 0;
  bool lowercase = false;  // "t" or "z" instead of "T" or "Z"
};

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool validDate(int year, int month, int day) {
  using namespace std::chrono;
  return year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day)))
      .ok();
}

// Date and time of day with separators at the fixed places; `timeSeparator` between them.
bool readDateTime(std::string_view text, char timeSeparator, Reading& r) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  if (text[10] != timeSeparator) {
    if (timeSeparator != 'T' || text[10] != 't') return false;
    r.lowercase = true;
  }
  return digitsAt(text, 0, 4, r.year) && digitsAt(text, 5, 2, r.month) &&
         digitsAt(text, 8, 2, r.day) && digitsAt(text, 11, 2, r.hour) &&
         digitsAt(text, 14, 2, r.minute) && digitsAt(text, 17, 2, r.second) &&
         validDate(r.year, r.month, r.day) && r.hour <= 23 && r.minute <= 59 && r.second <= 60;
}

// The fraction at `at`: one or more digits, of which the first `maxDigits` count.
bool readFraction(std::string_view text, std::size_t& at, std::size_t maxDigits, int unitDigits,
                  std::int64_t& value) {
  std::size_t start = at;
  std::size_t counted = 0;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (counted < maxDigits) {
      value = value * 10 + (text[at] - '0');
      ++counted;
    }
    ++at;
  }
  if (at == start) return false;
  for (int i = static_cast<int>(counted); i < unitDigits; ++i) value *= 10;
  return true;
}

std::optional<Reading> readRfc3339(std::string_view text) {
  Reading r;
  if (text.size() < 20 || !readDateTime(text, 'T', r)) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    if (!readFraction(text, at, 9, 9, r.nanoseconds)) return std::nullopt;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    r.lowercase = r.lowercase || zone == "z";
    return r;
  }
  int hours = 0;
  int minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !digitsAt(zone, 1, 2, hours) || !digitsAt(zone, 4, 2, minutes) || hours > 23 ||
      minutes > 59) {
    return std::nullopt;
  }
  r.offsetSeconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return r;
}

// "YYYY-MM-DD HH:MM:SS" and up to six digits of fraction.
std::optional<Reading> readSqlTime(std::string_view text) {
  Reading r;
  if (!readDateTime(text, ' ', r) || r.second > 59) return std::nullopt;
  if (text.size() == 19) return r;
  std::size_t at = 20;
  if (text[19] != '.' || text.size() > 26 || !readFraction(text, at, 6, 6, r.nanoseconds) ||
      at != text.size()) {
    return std::nullopt;
  }
  r.nanoseconds *= 1000;
  return r;
}

// The instant, or nothing when the clock cannot hold it.
std::optional<TimePoint> instantOf(const Reading& r) {
  using namespace std::chrono;
  __int128 days = sys_days(year_month_day(std::chrono::year(r.year),
                                          std::chrono::month(static_cast<unsigned>(r.month)),
                                          std::chrono::day(static_cast<unsigned>(r.day))))
                      .time_since_epoch()
                      .count();
  __int128 seconds = days * 86400 + r.hour * 3600 + r.minute * 60 + r.second - r.offsetSeconds;
  // The readers keep whole seconds strictly inside the clock's range (2**63 ns, about 292
  // years either side of 1970), so that any fraction still fits.
  constexpr __int128 kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
  return TimePoint(nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000 + r.nanoseconds)));
}

std::optional<TimePoint> readStatsTime(std::string_view text) {
  boost::json::object snapshot;
  snapshot["last_updated"] = text;
  auto stats = tunelark::reads::decodeStats(boost::json::serialize(snapshot));
  if (!stats) return std::nullopt;
  return stats->LastUpdated;
}

void checkRfc3339(std::string_view text) {
  auto expected = readRfc3339(text);
  auto instant = expected ? instantOf(*expected) : std::nullopt;

  auto spotify = tunelark::platform::parseRfc3339(text);
  if (spotify && (!expected || spotify != instant)) fail("played_at reading", text);
  if (instant && !spotify) fail("played_at refused", text);

  auto play = tunelark::ingest::parseRfc3339(text);
  bool plainForm = expected && !expected->lowercase && expected->second <= 59;
  if (play) {
    if (!plainForm || play->year != expected->year ||
        play->month != static_cast<unsigned>(expected->month) ||
        play->day != static_cast<unsigned>(expected->day) || play->hour != expected->hour ||
        play->minute != expected->minute || play->second != expected->second ||
        play->nanoseconds != expected->nanoseconds ||
        play->offsetSeconds != expected->offsetSeconds) {
      fail("playDate fields", text);
    }
    if (play->instant() != instant) fail("playDate instant", text);
    (void)tunelark::ingest::formatPlayTime(*play);
  }
  if (plainForm && !play) fail("playDate refused", text);

  if (!text.empty()) {
    auto stats = readStatsTime(text);
    bool statsForm = expected && expected->second <= 59;
    if (stats && (!statsForm || stats != instant)) fail("last_updated reading", text);
    if (statsForm && instant && !stats) fail("last_updated refused", text);
  }

  // Whatever was read, the service's own formatting of it reads back the same.
  if (instant) {
    std::string written = tunelark::http::formatTime(*instant);
    if (tunelark::platform::parseRfc3339(written) != instant) fail("played_at round trip", written);
    auto replay = tunelark::ingest::parseRfc3339(written);
    if (!replay || replay->instant() != instant) fail("playDate round trip", written);
    if (readStatsTime(written) != instant) fail("last_updated round trip", written);
  }
}

void checkSqlTime(std::string_view text) {
  auto expected = readSqlTime(text);
  auto instant = expected ? instantOf(*expected) : std::nullopt;
  auto parsed = tunelark::store::parseSqlTime(text);
  if (parsed && (!expected || parsed != instant)) fail("DATETIME reading", text);
  if (instant && !parsed) fail("DATETIME refused", text);
  if (parsed) {
    std::string written = tunelark::store::formatSqlTime(*parsed);
    if (tunelark::store::parseSqlTime(written) != parsed) fail("DATETIME round trip", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tunelark::fuzz::asText(data, size);
  checkRfc3339(text);
  checkSqlTime(text);
  return 0;
}
