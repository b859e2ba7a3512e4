/*
 * Turns the raw query text of a read route into checked values, and calendar dates into instants
 * of a time zone. A caller gets a zone from findZone, passes it to parsePeriod for the two ends of
 * the period, and hands the result with a bucket size to bucketBounds. Calendar steps are taken on
 * local dates and only then converted to instants, so days around a clock change keep their true
 * length. The one shared state is the map of zone handles in findZone, which a mutex guards.
 */
#include "reads/read_parameters.h"

#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "accounts/account_endpoints.h"
#include "http/query_value.h"
#include "platform/spotify_api.h"

namespace tunelark::reads {

// The header only declares this type, which keeps the date library out of it.
struct ZoneHandle {
  const date::time_zone* zone;
};

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::sys_days;

// The years an instant may name: well inside what the clock's nanoseconds hold (1677 to
// 2262), so that no calendar step taken from them overflows.
constexpr int kFirstYear = 1700;
constexpr int kLastYear = 2200;

// Rebuilds the date field by field, because the zone conversion takes the date library's own
// calendar types and not the standard ones.
date::local_days localDays(std::chrono::year_month_day date) {
  return date::local_days(date::year_month_day(date::year(static_cast<int>(date.year())),
                                               date::month(static_cast<unsigned>(date.month())),
                                               date::day(static_cast<unsigned>(date.day()))));
}

// The instant at which the local calendar day `date` begins. A midnight that the zone skips
// (a change to summer time at 00:00) begins at the change.
store::TimePoint startOfLocalDay(const ZoneHandle& zone, std::chrono::year_month_day date) {
  // Clocks set back over midnight make 00:00 occur twice; `earliest` picks the first, so the whole
  // repeated hour belongs to the day. Without this argument, to_sys throws for a repeated or
  // skipped time.
  auto start = zone.zone->to_sys(localDays(date), date::choose::earliest);
  return store::TimePoint(
      std::chrono::duration_cast<store::TimePoint::duration>(start.time_since_epoch()));
}

std::chrono::year_month_day localDay(const ZoneHandle& zone, store::TimePoint instant) {
  auto local = zone.zone->to_local(instant);
  // Floor rounds towards the past, so an instant before 1970 also lands on the day that contains
  // it; truncation towards zero would give the day after.
  auto day = date::year_month_day(date::floor<date::days>(local));
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(day.year())),
                                     std::chrono::month(static_cast<unsigned>(day.month())),
                                     std::chrono::day(static_cast<unsigned>(day.day())));
}

// The first day of the bucket of `size` holding `day`, and the first day of the next one.
std::chrono::year_month_day bucketStart(std::chrono::year_month_day day, BucketSize size) {
  using namespace std::chrono;
  switch (size) {
    case BucketSize::kDay:
      return day;
    case BucketSize::kWeek: {
      sys_days d(day);
      weekday wd(d);
      // c_encoding counts from Sunday = 0. Monday gives (1 + 6) % 7 = 0 days back, Wednesday (3 +
      // 6) % 7 = 2, and Sunday (0 + 6) % 7 = 6.
      return year_month_day(d - days((wd.c_encoding() + 6) % 7));  // back to Monday
    }
    case BucketSize::kMonth:
      return day.year() / day.month() / 1;
  }
  return day;
}

// Expects a `start` that came from bucketStart. Adding a month keeps the day number, which is
// valid for the 1st, while 31 January would become the nonexistent 31 February.
std::chrono::year_month_day nextBucket(std::chrono::year_month_day start, BucketSize size) {
  using namespace std::chrono;
  switch (size) {
    case BucketSize::kDay:
      return year_month_day(sys_days(start) + days(1));
    case BucketSize::kWeek:
      return year_month_day(sys_days(start) + days(7));
    case BucketSize::kMonth:
      return start + months(1);
  }
  return start;
}

std::string dateText(std::chrono::year_month_day day) {
  char text[16];
  // Zero padding gives fixed-width text that sorts in date order: 7 March 2024 becomes
  // "2024-03-07".
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace

bool hasAnyParameter(std::string_view rawQuery, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (http::firstQueryValue(rawQuery, name).has_value()) return true;
  }
  return false;
}

Result<std::optional<std::int64_t>> integerParameter(std::string_view rawQuery,
                                                     std::string_view name, std::int64_t low,
                                                     std::int64_t high, const char* failure) {
  auto text = http::firstQueryValue(rawQuery, name);
  if (!text) return std::optional<std::int64_t>();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character that is not part of the number, so "12x" is refused
  // because `end` falls short of the text's end. A number too large for 64 bits sets `error` and
  // does not wrap.
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < low ||
      value > high) {
    return Error{failure};
  }
  return std::optional<std::int64_t>(value);
}

std::optional<store::TimePoint> parseInstant(std::string_view text) {
  // The year is checked before the text becomes an instant, which would overflow for years
  // far from 1970.
  int year = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + std::min<size_t>(4, text.size()), year);
  // All four characters must belong to the number: "20a4" stops after two. A sign can pass that
  // test, but "-200" then fails the lower year bound.
  if (text.size() < 4 || error != std::errc() || end != text.data() + 4 || year < kFirstYear ||
      year > kLastYear) {
    return std::nullopt;
  }
  auto instant = platform::parseRfc3339(text);
  if (!instant) return std::nullopt;
  return std::chrono::time_point_cast<store::TimePoint::duration>(*instant);
}

const ZoneHandle* findZone(std::string_view name) {
  static const ZoneHandle utc{date::locate_zone("Etc/UTC")};
  if (name.empty()) return &utc;
  if (!accounts::isValidTimezone(name)) return nullptr;
  // One handle per zone, kept for the process's life, so that a pointer handed out stays
  // valid; the zone database itself never changes once loaded.
  static std::mutex mutex;
  static std::map<std::string, ZoneHandle, std::less<>> handles;
  // Held over both lookup and insertion, so two threads asking for a new zone share one entry. Map
  // nodes stay in place when others are added, which keeps earlier pointers good.
  std::lock_guard lock(mutex);
  if (auto found = handles.find(name); found != handles.end()) return &found->second;
  try {
    // Throws for a name the database lacks. That happens before the insertion, so unknown names
    // leave no entry and the map grows only with real zones.
    const date::time_zone* zone = date::locate_zone(name);
    return &handles.emplace(std::string(name), ZoneHandle{zone}).first->second;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Result<Period> parsePeriod(std::string_view rawQuery, const ZoneHandle& zone,
                           store::TimePoint now) {
  auto fromText = http::firstQueryValue(rawQuery, "from");
  auto toText = http::firstQueryValue(rawQuery, "to");
  auto range = http::firstQueryValue(rawQuery, "range");
  Period period;
  if (range) {
    if (fromText || toText) return Error{kRangeWithTimes};
    // Both ends and the calendar stay absent, the same result as a query without any of the three
    // parameters.
    if (*range == "all") return period;
    BucketSize size;
    if (*range == "week") {
      size = BucketSize::kWeek;
    } else if (*range == "month") {
      size = BucketSize::kMonth;
    } else if (*range == "year") {
      // The year is worked out here because BucketSize has no such value. For a local date of 10
      // May 2024 the period runs from 1 January 2024 to 1 January 2025.
      auto today = localDay(zone, now);
      period.from = startOfLocalDay(zone, today.year() / 1 / 1);
      period.to = startOfLocalDay(zone, (today.year() + std::chrono::years(1)) / 1 / 1);
      period.calendar = CalendarPeriod{CalendarPeriod::Kind::kYear, dateText(today.year() / 1 / 1)};
      return period;
    } else {
      return Error{kInvalidRange};
    }
    // For Wednesday 15 May 2024, "week" gives Monday 13 May up to Monday 20 May. Each end is
    // converted separately, so a week with a one-hour clock change lasts 167 or 169 hours.
    auto start = bucketStart(localDay(zone, now), size);
    period.from = startOfLocalDay(zone, start);
    period.to = startOfLocalDay(zone, nextBucket(start, size));
    period.calendar = CalendarPeriod{
        size == BucketSize::kWeek ? CalendarPeriod::Kind::kWeek : CalendarPeriod::Kind::kMonth,
        dateText(start)};
    return period;
  }
  if (fromText) {
    period.from = parseInstant(*fromText);
    if (!period.from) return Error{kInvalidFrom};
  }
  if (toText) {
    period.to = parseInstant(*toText);
    if (!period.to) return Error{kInvalidTo};
  }
  // Equal ends are refused too, since a half-open period between them would hold nothing. With
  // only one end given there is nothing to compare.
  if (period.from && period.to && *period.from >= *period.to) return Error{kReversedPeriod};
  return period;
}

Result<BucketSize> parseBucketSize(std::string_view rawQuery) {
  auto text = http::firstQueryValue(rawQuery, "bucket");
  if (!text) return BucketSize::kDay;
  if (text == "day") return BucketSize::kDay;
  if (text == "week") return BucketSize::kWeek;
  if (text == "month") return BucketSize::kMonth;
  return Error{kInvalidBucket};
}

Result<Buckets> bucketBounds(const Period& period, BucketSize size, const ZoneHandle& zone) {
  if (!period.bounded()) return Error{kPeriodRequired};
  Buckets buckets;
  // The first bound may lie before `period.from`. With weekly buckets, Wednesday 15 May to Tuesday
  // 21 May 2024 gives the dates 13 and 20 May and the bounds 13, 20 and 27 May.
  auto day = bucketStart(localDay(zone, *period.from), size);
  buckets.bounds.push_back(startOfLocalDay(zone, day));
  while (buckets.bounds.back() < *period.to) {
    // Tested before a bucket is added, so exactly kMaxBuckets still pass and the error comes when
    // one more is needed.
    if (buckets.dates.size() >= kMaxBuckets) return Error{kTooManyBuckets};
    buckets.dates.push_back(dateText(day));
    day = nextBucket(day, size);
    // A zone that skips a whole local day (Samoa at the end of 2011) gives a bucket of no
    // length; it is kept so that every calendar day of the range has its entry.
    buckets.bounds.push_back(std::max(startOfLocalDay(zone, day), buckets.bounds.back()));
  }
  return buckets;
}

std::string localDate(store::TimePoint instant, const ZoneHandle& zone) {
  return dateText(localDay(zone, instant));
}

Result<std::string> storedTimezone(store::Database& db, std::string_view userUuid) {
  auto rows = db.query("SELECT `timezone` FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true)",
                       {std::string(userUuid)});
  if (!rows) return rows.error();
  if (rows->rows.empty()) return std::string();
  return rows->rows[0].text(0);
}

Result<StoredZones> storedZones(store::Database& db, std::string_view userUuid) {
  // `<=>` is the null-safe comparison: it answers 1 when both columns are NULL and 0 when just one
  // is, where `=` would answer NULL.
  auto rows = db.query(
      "SELECT `timezone`, `period_counts_zone` <=> `timezone` FROM `users` WHERE `uuid` = "
      "UUID_TO_BIN(?, true)",
      {std::string(userUuid)});
  if (!rows) return rows.error();
  if (rows->rows.empty()) return StoredZones{};
  return StoredZones{rows->rows[0].text(0), rows->rows[0].text(1) == "1"};
}

}  // namespace tunelark::reads
