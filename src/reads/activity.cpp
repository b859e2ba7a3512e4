#include "reads/activity.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/json/array.hpp>

#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/page_statements.h"

namespace tunelark::reads {
namespace {

constexpr const char* kActivityFailure = "Failed to fetch activity";
constexpr std::chrono::seconds kSlot{900};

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
  // Bucket bounds are local midnights, which fall on slot starts; the floor and the ceiling
  // keep every slot that overlaps the buckets all the same.
  auto seconds = [](store::TimePoint instant) {
    return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
  };
  const std::int64_t slotSeconds = kSlot.count();
  auto floorDiv = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
  std::int64_t first = floorDiv(seconds(buckets.bounds.front()), slotSeconds);
  std::int64_t end = floorDiv(seconds(buckets.bounds.back()) + slotSeconds - 1, slotSeconds);
  auto rows = db.query(sql::listensPerSlot(), {std::string(userUuid), first, end});
  if (!rows) {
    logf("{}: {}", kActivityFailure, rows.error().message);
    return Error{kActivityFailure};
  }
  for (const auto& row : rows->rows) {
    std::int64_t slot = 0, listens = 0;
    std::string slotText = row.text(0), listensText = row.text(1);
    auto slotRead = std::from_chars(slotText.data(), slotText.data() + slotText.size(), slot);
    auto listensRead =
        std::from_chars(listensText.data(), listensText.data() + listensText.size(), listens);
    if (slotRead.ec != std::errc() || listensRead.ec != std::errc()) {
      logf("{}: unreadable row", kActivityFailure);
      return Error{kActivityFailure};
    }
    store::TimePoint start{std::chrono::duration_cast<store::TimePoint::duration>(slot * kSlot)};
    // The bucket whose bounds hold the slot's start: the last bound not after it.
    auto bound = std::upper_bound(buckets.bounds.begin(), buckets.bounds.end(), start);
    if (bound == buckets.bounds.begin()) continue;
    size_t index = static_cast<size_t>(bound - buckets.bounds.begin()) - 1;
    if (index < counts.size()) counts[index] += listens;
  }
  return counts;
}

http::Response getActivity(store::Database& db, const http::Request& request,
                           const accounts::CustomClaims& /*claims*/, const std::string& reqUser) {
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
  auto period = parsePeriod(query, *zone, std::chrono::system_clock::now());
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
