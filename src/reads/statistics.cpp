#include "reads/statistics.h"

#include <cctype>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "http/json.h"
#include "http/responses.h"

namespace tunelark::reads {
namespace {

constexpr const char* kCacheKey = "stats";
constexpr const char* kFetchFailure = "Error fetching stats";

struct TableCount {
  const char* query;
  const char* logPrefix;
  std::int64_t StatsRequest::*field;
};

constexpr TableCount kCounts[] = {
    {"SELECT COUNT(*) FROM `users` WHERE `active` = 1",
     "Failed to fetch user count: ", &StatsRequest::Users},
    {"SELECT COUNT(*) FROM `scrobbles`",
     "Failed to fetch scrobble count: ", &StatsRequest::Scrobbles},
    {"SELECT COUNT(*) FROM `tracks`", "Failed to fetch track count: ", &StatsRequest::Tracks},
    {"SELECT COUNT(*) FROM `artists`", "Failed to fetch artist count: ", &StatsRequest::Artists},
};

std::optional<store::TimePoint> parseRfc3339(std::string_view text) {
  return parseRfc3339Instant(text, Rfc3339Form{.lowerCaseLetters = true});
}

}  // namespace

boost::json::object toJson(const StatsRequest& stats) {
  boost::json::object object;
  object["users"] = stats.Users;
  object["scrobbles"] = stats.Scrobbles;
  object["tracks"] = stats.Tracks;
  object["artists"] = stats.Artists;
  object["last_updated"] = http::formatTime(stats.LastUpdated);
  return object;
}

Result<StatsRequest> decodeStats(std::string_view text) {
  auto value = http::parseFirstJsonValue(text);
  if (!value) return value.error();
  if (!value->is_object()) return Error{"stats snapshot is not a JSON object"};
  StatsRequest stats;
  std::string updated;
  http::RecordReader reader(value->as_object());
  reader.integer("users", stats.Users)
      .integer("scrobbles", stats.Scrobbles)
      .integer("tracks", stats.Tracks)
      .integer("artists", stats.Artists)
      .text("last_updated", updated);
  if (!reader.ok()) return Error{reader.failure()};
  if (!updated.empty()) {
    auto time = parseRfc3339(updated);
    if (!time) return Error{"last_updated is not an RFC 3339 time: " + updated};
    stats.LastUpdated = *time;
  }
  return stats;
}

Statistics::Statistics(store::Database& db, store::Cache& cache, WallClock now)
    : db_(db), cache_(cache), now_(std::move(now)) {}

Statistics::~Statistics() { stop(); }

Result<StatsRequest> Statistics::getStats() {
  std::string text = cache_.getRedisVal(kCacheKey);
  if (!text.empty()) {
    auto snapshot = decodeStats(text);
    if (!snapshot) {
      logf("Error unmarshalling stats json: {}", snapshot.error().message);
      return Error{kFetchFailure};
    }
    if (now_() - snapshot->LastUpdated > kStatsMaxAge) startRecount();
    return snapshot;
  }
  auto counted = countForRequest();
  if (!counted) {
    logf("Error fetching stats: {}", counted.error().message);
    return Error{kFetchFailure};
  }
  return counted;
}

Result<StatsRequest> Statistics::getAllStats() {
  StatsRequest stats;
  for (const auto& count : kCounts) {
    auto counted = store::getDbCount(db_, count.query);
    if (!counted) {
      logLine(count.logPrefix + counted.error().message);
      return Error{"Failed to fetch stats"};
    }
    stats.*count.field = *counted;
  }
  stats.LastUpdated = now_();
  if (auto stored = cache_.setRedisVal(kCacheKey, http::encodeJson(toJson(stats))); !stored) {
    logf("Failed to store stats snapshot: {}", stored.error().message);
  }
  return stats;
}

// A request that waited here while another one counted takes that count when it began after
// this request arrived: those numbers are as fresh as a count of its own would be.
Result<StatsRequest> Statistics::countForRequest() {
  auto arrived = systemMonotonicTime();
  MutexLock lock(countMutex_);
  if (lastCount_ && lastCountStart_ >= arrived) return *lastCount_;
  auto started = systemMonotonicTime();
  auto counted = getAllStats();
  if (counted) {
    lastCount_ = *counted;
    lastCountStart_ = started;
  }
  return counted;
}

void Statistics::startRecount() {
  std::lock_guard lock(recountMutex_);
  if (stopped_ || recounting_) return;
  // Not running any more, so this join only collects a finished thread.
  if (recount_.joinable()) recount_.join();
  recounting_ = true;
  try {
    recount_ = std::thread([this] {
      (void)getAllStats();
      {
        std::lock_guard done(recountMutex_);
        recounting_ = false;
      }
      recountDone_.notify_all();
    });
  } catch (const std::system_error& error) {
    recounting_ = false;
    logf("Failed to start the stats recount: {}", error.what());
  }
}

void Statistics::stop() {
  std::thread finishing;
  {
    std::lock_guard lock(recountMutex_);
    stopped_ = true;
    finishing = std::move(recount_);
  }
  if (finishing.joinable()) finishing.join();
}

void Statistics::waitForRecount() {
  std::unique_lock lock(recountMutex_);
  recountDone_.wait(lock, [this] { return !recounting_; });
}

http::Response handleStats(Statistics& statistics) {
  auto stats = statistics.getStats();
  if (!stats) return http::throwOkError(stats.error().message);
  return http::jsonAnswer(toJson(*stats));
}

}  // namespace tunelark::reads
