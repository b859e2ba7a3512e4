// The site statistics: four counts (active users, listens, tracks, artists) kept as a
// snapshot in the cache under "stats", served from there, recounted in the background once
// the snapshot is more than 300 seconds old, and counted while the request waits only when
// the cache has no snapshot.
//
// Statistics is the one long-lived owner of the background recount. Safe for concurrent
// use: at most one background recount runs at a time, and requests that find no snapshot
// at the same moment share one count. stop() (or destruction) waits for a running recount
// and refuses new ones, so the recount never outlives the pool and cache it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"
#include "store/sql_time.h"

namespace tunelark::reads {

inline constexpr std::chrono::seconds kStatsMaxAge{300};

struct StatsRequest {
  std::int64_t Users = 0;
  std::int64_t Scrobbles = 0;
  std::int64_t Tracks = 0;
  std::int64_t Artists = 0;
  store::TimePoint LastUpdated{};  // when the counting finished
};

// {"users", "scrobbles", "tracks", "artists", "last_updated"} in that order; the time in
// RFC 3339 UTC with trailing zeros of the fraction dropped.
boost::json::object toJson(const StatsRequest& stats);

// Reads a snapshot as written by toJson (keys without regard to letter case). Errors when the
// text is not such an object.
Result<StatsRequest> decodeStats(std::string_view text);

class Statistics {
 public:
  // REQUIRES: `db` and `cache` outlive this object.
  Statistics(store::Database& db, store::Cache& cache, WallClock now = systemWallClock());
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;
  ~Statistics();

  // The cached snapshot, starting a background recount when it is older than 300 seconds
  // (without waiting for it); with no snapshot, freshly counted numbers. Errors "Error
  // fetching stats" when the snapshot cannot be read or a count fails (causes logged). A
  // failed cache write alone never fails it.
  Result<StatsRequest> getStats();

  // Counts the four tables, stamps the time and writes the snapshot to the cache for 24
  // hours. "Failed to fetch stats" when a count fails (the counts after it are not run); a
  // failed cache write is logged and the counted record returned all the same.
  Result<StatsRequest> getAllStats();

  // Refuses further background recounts and waits for the one running, if any.
  void stop();

  // Blocks until no background recount runs. For tests and shutdown.
  void waitForRecount();

 private:
  void startRecount();
  Result<StatsRequest> countForRequest();

  store::Database& db_;
  store::Cache& cache_;
  const WallClock now_;  // the snapshot's age and stamp

  std::mutex recountMutex_;
  std::condition_variable recountDone_;
  bool recounting_ = false;  // guarded by recountMutex_
  bool stopped_ = false;     // guarded by recountMutex_
  std::thread recount_;      // guarded by recountMutex_; joined before it is replaced

  // Serialises the counts of requests that found no snapshot: while the cache is down every
  // such request would otherwise run four table counts at once.
  Mutex countMutex_;
  std::optional<StatsRequest> lastCount_ GUARDED_BY(countMutex_);
  std::chrono::steady_clock::time_point lastCountStart_ GUARDED_BY(countMutex_){};
};

// GET /stats: the record of getStats, or its error text with status 200.
http::Response handleStats(Statistics& statistics);

}  // namespace tunelark::reads
