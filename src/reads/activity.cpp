#include "reads/activity.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>

#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/page_statements.h"

namespace tunelark::reads {
namespace {

constexpr const char* kActivityFailure = "Failed to fetch activity";
constexpr std::int64_t kDay = 86'400, kHour = 3'600, kSlot = 900;
// Seconds in a day, an hour and a quarter hour: the units of the counts, by their tag.
constexpr std::chrono::seconds kUnitLength[] = {
    std::chrono::seconds{kDay}, std::chrono::seconds{kHour}, std::chrono::seconds{kSlot}};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }
size_t ceilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

std::int64_t secondsOf(store::TimePoint instant) {
  return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

struct UnitRange {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// Which counts hold the listens of the buckets: the whole UTC days that lie inside one
// bucket, then the whole hours that do, then quarter hours. A listen belongs to the bucket
// that holds the start of its quarter hour (every zone's midnight today falls on one).
struct UnitPlan {
  std::vector<std::int64_t> days;  // ascending
  std::vector<UnitRange> hours, slots;
};

void extend(std::vector<UnitRange>& ranges, std::int64_t unit) {
  if (!ranges.empty() && ranges.back().end == unit) {
    ++ranges.back().end;
  } else {
    ranges.push_back({unit, unit + 1});
  }
}

UnitPlan planUnits(const std::vector<store::TimePoint>& bounds) {
  UnitPlan plan;
  if (bounds.size() < 2) return plan;
  std::vector<std::int64_t> cuts;
  cuts.reserve(bounds.size());
  for (auto bound : bounds) cuts.push_back(secondsOf(bound));
  // The quarter hours whose start lies in [first bound, last bound).
  std::int64_t at = ceilDiv(cuts.front(), kSlot) * kSlot;
  const std::int64_t end = ceilDiv(cuts.back(), kSlot) * kSlot;
  // [from, to) lies in one bucket when no bound falls strictly inside it.
  auto whole = [&](std::int64_t from, std::int64_t to) {
    if (to > end) return false;
    auto next = std::upper_bound(cuts.begin(), cuts.end(), from);
    return next == cuts.end() || *next >= to;
  };
  while (at < end) {
    if (at - floorDiv(at, kDay) * kDay == 0 && whole(at, at + kDay)) {
      plan.days.push_back(at / kDay);
      at += kDay;
    } else if (at - floorDiv(at, kHour) * kHour == 0 && whole(at, at + kHour)) {
      extend(plan.hours, floorDiv(at, kHour));
      at += kHour;
    } else {
      extend(plan.slots, floorDiv(at, kSlot));
      at += kSlot;
    }
  }
  return plan;
}

const char* bucketName(BucketSize size) {
  switch (size) {
    case BucketSize::kDay:
      return "day";
    case BucketSize::kWeek:
      return "week";
    case BucketSize::kMonth:
      break;
  }
  return "month";
}

}  // namespace

boost::json::object toJson(const ActivityResponse& activity) {
  boost::json::array items;
  items.reserve(activity.Items.size());
  for (const auto& bucket : activity.Items) {
    boost::json::object item;
    item["date"] = bucket.Date;
    item["start"] = http::formatTime(bucket.Start);
    item["listens"] = bucket.Listens;
    items.emplace_back(std::move(item));
  }
  boost::json::object object;
  object["bucket"] = activity.Bucket;
  object["timezone"] = activity.Timezone;
  object["items"] = std::move(items);
  return object;
}

Result<std::vector<std::int64_t>> countListensPerBucket(store::Database& db,
                                                        std::string_view userUuid,
                                                        const Buckets& buckets) {
  std::vector<std::int64_t> counts(buckets.dates.size(), 0);
  UnitPlan plan = planUnits(buckets.bounds);
  const size_t rounds = std::max<size_t>({1, ceilDiv(plan.hours.size(), sql::kUnitRanges),
                                          ceilDiv(plan.slots.size(), sql::kUnitRanges)});
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<store::SqlParam> params;
    params.reserve(3 + 2 + 4 * sql::kUnitRanges);
    params.emplace_back(std::string(userUuid));
    bool withDays = round == 0 && !plan.days.empty();
    params.emplace_back(withDays ? plan.days.front() : std::int64_t{0});
    params.emplace_back(withDays ? plan.days.back() + 1 : std::int64_t{0});
    for (const auto* ranges : {&plan.hours, &plan.slots}) {
      params.emplace_back(std::string(userUuid));
      for (size_t i = round * sql::kUnitRanges; i < (round + 1) * sql::kUnitRanges; ++i) {
        auto range = i < ranges->size() ? (*ranges)[i] : UnitRange{0, 0};
        params.emplace_back(range.first);
        params.emplace_back(range.end);
      }
    }
    auto rows = db.query(sql::listensPerUnit(), params);
    if (!rows) {
      logf("{}: {}", kActivityFailure, rows.error().message);
      return Error{kActivityFailure};
    }
    for (const auto& row : rows->rows) {
      auto unit = row.integer(0), number = row.integer(1), listens = row.integer(2);
      if (!unit || !number || !listens || *unit < 0 || *unit > 2) {
        logf("{}: unreadable row", kActivityFailure);
        return Error{kActivityFailure};
      }
      // The day range spans the days cut by a bound too; those are read by the hour.
      if (*unit == 0 && !std::binary_search(plan.days.begin(), plan.days.end(), *number)) {
        continue;
      }
      std::chrono::seconds start = *number * kUnitLength[*unit];
      store::TimePoint at{std::chrono::duration_cast<store::TimePoint::duration>(start)};
      // The bucket whose bounds hold the unit's start: the last bound not after it.
      auto bound = std::upper_bound(buckets.bounds.begin(), buckets.bounds.end(), at);
      if (bound == buckets.bounds.begin()) continue;
      size_t index = static_cast<size_t>(bound - buckets.bounds.begin()) - 1;
      if (index < counts.size()) counts[index] += *listens;
    }
  }
  return counts;
}

http::Response getActivity(store::Database& db, const http::Request& request,
                           const accounts::CustomClaims& /*claims*/, const std::string& reqUser,
                           WallTime now) {
  auto size = parseBucketSize(request.rawQuery);
  if (!size) return http::throwBadReq(size.error().message);
  auto stored = storedTimezone(db, reqUser);
  if (!stored) {
    logf("{}: {}", kActivityFailure, stored.error().message);
    return http::throwOkError(kActivityFailure);
  }
  const ZoneHandle* zone = findZone(*stored);
  if (zone == nullptr) return http::throwBadReq(kUnknownZone);
  // Without a period, this calendar month.
  std::string query = request.rawQuery;
  if (!hasAnyParameter(query, {"from", "to", "range"}))
    query += query.empty() ? "range=month" : "&range=month";
  auto period = parsePeriod(query, *zone, now);
  if (!period) return http::throwBadReq(period.error().message);
  auto buckets = bucketBounds(*period, *size, *zone);
  if (!buckets) return http::throwBadReq(buckets.error().message);
  auto counts = countListensPerBucket(db, reqUser, *buckets);
  if (!counts) return http::throwOkError(counts.error().message);

  ActivityResponse activity{bucketName(*size), stored->empty() ? "Etc/UTC" : *stored, {}};
  activity.Items.reserve(counts->size());
  for (size_t i = 0; i < counts->size(); ++i) {
    activity.Items.push_back({buckets->dates[i], buckets->bounds[i], (*counts)[i]});
  }
  return http::jsonAnswer(toJson(activity));
}

}  // namespace tunelark::reads
