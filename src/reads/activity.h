// A user's listening activity: the number of listens per local day, week (from Monday) or
// month of the listener's own time zone over a period, every bucket present, empty ones with
// 0. At most 1,000 buckets.
//
// Stateless functions that only read, on the shared pool outside any transaction. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/login_tokens.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "reads/read_parameters.h"
#include "store/database.h"

namespace tunelark::reads {

struct ActivityBucket {
  std::string Date;          // the local date of the bucket's first day, "YYYY-MM-DD"
  store::TimePoint Start{};  // the instant the bucket begins
  std::int64_t Listens = 0;
};

struct ActivityResponse {
  std::string Bucket;    // "day", "week" or "month"
  std::string Timezone;  // the zone the buckets follow; "Etc/UTC" for an account without one
  std::vector<ActivityBucket> Items;
};

boost::json::object toJson(const ActivityResponse& activity);

// The listens of the user per bucket of `buckets`. "Failed to fetch activity" for a database
// failure (also a text that is not a UUID), logged.
Result<std::vector<std::int64_t>> countListensPerBucket(store::Database& db,
                                                        std::string_view userUuid,
                                                        const Buckets& buckets);

// GET /user/{uuid}/activity with `bucket` (day when absent) and `from` and `to` (RFC 3339, `to`
// exclusive) or `range` (week, month, year; this month when none is given). Status 400 with
// the parameter's error. `now` places the calendar periods.
http::Response getActivity(store::Database& db, const http::Request& request,
                           const accounts::CustomClaims& claims, const std::string& reqUser,
                           WallTime now);

}  // namespace tunelark::reads
