// The optional query parameters of the read routes: how many entries, where a history page
// starts, and which period a chart or an activity graph covers, in the listener's own time
// zone. Each parser returns the value, nothing when the parameter is absent, or the error
// text that the route answers with status 400.
//
// Stateless functions over their arguments; the zone database is read-only once loaded.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/database.h"
#include "store/sql_time.h"

namespace tunelark::reads {

inline constexpr std::int64_t kMaxLimit = 1000;
inline constexpr size_t kMaxBuckets = 1000;

inline constexpr const char* kInvalidLimit = "Invalid limit";
inline constexpr const char* kInvalidPage = "Invalid page";
inline constexpr const char* kInvalidCursor = "Invalid cursor";
inline constexpr const char* kInvalidFrom = "Invalid from";
inline constexpr const char* kInvalidTo = "Invalid to";
inline constexpr const char* kInvalidRange = "Invalid range";
inline constexpr const char* kReversedPeriod = "from must be before to";
inline constexpr const char* kRangeWithTimes = "Give either range or from and to";
inline constexpr const char* kUnknownZone = "Unknown time zone";
inline constexpr const char* kInvalidBucket = "Invalid bucket";
inline constexpr const char* kTooManyBuckets = "Too many buckets";
inline constexpr const char* kPeriodRequired = "from and to, or range, are required";

// True when the query names any of `names` (with or without a value).
bool hasAnyParameter(std::string_view rawQuery, std::initializer_list<std::string_view> names);

// `name` as an integer from `low` to `high`; nothing when absent; `failure` for anything else
// (empty, not decimal, out of bounds).
Result<std::optional<std::int64_t>> integerParameter(std::string_view rawQuery,
                                                     std::string_view name, std::int64_t low,
                                                     std::int64_t high, const char* failure);

// An instant given as RFC 3339 text of the years 1700 to 2200; nothing when malformed or
// outside them.
std::optional<store::TimePoint> parseInstant(std::string_view text);

// A time zone of the host's database by name; the empty name is UTC. The pointer stays valid
// for the life of the process. Nothing for a name the database lacks or one that could
// reach outside it.
struct ZoneHandle;
const ZoneHandle* findZone(std::string_view name);

// A calendar week (from Monday), month or year of a zone, by the local date it starts on
// ("YYYY-MM-DD").
struct CalendarPeriod {
  enum class Kind { kWeek, kMonth, kYear };
  Kind kind;
  std::string start;
};

// A half-open period [from, to); an absent end is unbounded on that side. A `range` of the
// query also names the calendar period that [from, to) is.
struct Period {
  std::optional<store::TimePoint> from;
  std::optional<store::TimePoint> to;
  std::optional<CalendarPeriod> calendar = std::nullopt;

  bool bounded() const { return from.has_value() && to.has_value(); }
};

// The period of `from`/`to` (RFC 3339, `to` exclusive) or of `range` = week (from Monday),
// month, year (the calendar period holding `now` in `zone`) or all. Without any of them, all
// time.
Result<Period> parsePeriod(std::string_view rawQuery, const ZoneHandle& zone, store::TimePoint now);

enum class BucketSize { kDay, kWeek, kMonth };

// "day", "week" or "month", day when absent; kInvalidBucket otherwise.
Result<BucketSize> parseBucketSize(std::string_view rawQuery);

// The buckets that cover a bounded period in `zone`: the first starts at the local start of
// the bucket holding `period.from`, the last holds the last instant before `period.to`.
// `bounds` has one entry more than `dates`: bucket i is [bounds[i], bounds[i + 1]), named by
// the local date of its first day. kTooManyBuckets beyond kMaxBuckets buckets,
// kPeriodRequired for an unbounded period.
struct Buckets {
  std::vector<std::string> dates;
  std::vector<store::TimePoint> bounds;
};
Result<Buckets> bucketBounds(const Period& period, BucketSize size, const ZoneHandle& zone);

// The local calendar date of an instant in `zone`, "YYYY-MM-DD".
std::string localDate(store::TimePoint instant, const ZoneHandle& zone);

// The stored time zone of the account with this UUID; the empty text (UTC) when no account
// has it. An error for a database failure or a text that is not a UUID.
Result<std::string> storedTimezone(store::Database& db, std::string_view userUuid);

// As storedTimezone, with whether the account's period counts are kept in that zone.
struct StoredZones {
  std::string timezone;
  bool counted = false;
};
Result<StoredZones> storedZones(store::Database& db, std::string_view userUuid);

}  // namespace tunelark::reads
