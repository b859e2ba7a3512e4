#include "base/metrics.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace tunelark::metrics {
namespace {

struct Latency {
  std::vector<std::uint64_t> buckets;  // cumulative at render time; here per bucket
  double sum = 0;
  std::uint64_t count = 0;
};

struct RouteCounts {
  std::map<int, std::uint64_t> byStatus;
  Latency latency;
};

// The request counts of the threads that counted into it. Every request counts, so each
// thread counts under a lock of its own (never contended but by a scrape) into a map found
// without allocating: one registry-wide lock taken by every I/O thread per request was where
// their time went.
struct RequestShard {
  std::mutex mutex;
  std::map<std::string, RouteCounts, std::less<>> routes;  // guarded by mutex
};

struct Registry {
  std::mutex mutex;
  // Guarded by mutex; never freed, so the counts of threads that ended stay counted.
  std::vector<RequestShard*> requestShards;
  // All guarded by mutex. Ordered maps keep the output stable between scrapes.
  std::map<std::pair<std::string, ListenOutcome>, std::uint64_t> listens;
  std::uint64_t cacheFailures = 0;
  std::map<std::string, std::uint64_t> jobRuns;
  std::map<std::string, std::uint64_t> jobFailures;
};

Registry& registry() {
  // Never destroyed: threads still counting while the process exits find it intact.
  static Registry* instance = new Registry;
  return *instance;
}

// Label values are escaped as the text format asks: backslash, double quote and line feed.
std::string label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view outcomeName(ListenOutcome outcome) {
  switch (outcome) {
    case ListenOutcome::kStored:
      return "stored";
    case ListenOutcome::kSamePlay:
      return "same_play";
    case ListenOutcome::kDeletedBefore:
      return "deleted_before";
    case ListenOutcome::kRefused:
      return "refused";
  }
  return "refused";
}

std::string number(double value) { return fmt::format("{}", value); }

void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

const std::vector<double>& latencyBuckets() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10};
  return bounds;
}

void countRequest(std::string_view route, int status, std::chrono::duration<double> latency) {
  thread_local RequestShard* shard = [] {
    auto* created = new RequestShard;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.requestShards.push_back(created);
    return created;
  }();
  const auto& bounds = latencyBuckets();
  double seconds = latency.count();
  std::lock_guard lock(shard->mutex);
  auto found = shard->routes.find(route);
  if (found == shard->routes.end()) found = shard->routes.emplace(route, RouteCounts{}).first;
  ++found->second.byStatus[status];
  Latency& l = found->second.latency;
  if (l.buckets.empty()) l.buckets.assign(bounds.size(), 0);
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (seconds <= bounds[i]) {
      ++l.buckets[i];
      break;
    }
  }
  l.sum += seconds;
  ++l.count;
}

void countListen(std::string_view source, ListenOutcome outcome) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.listens[{std::string(source), outcome}];
}

void countCacheFailure() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.cacheFailures;
}

void countJobRun(std::string_view job) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.jobRuns[std::string(job)];
}

void countJobFailure(std::string_view job) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.jobFailures[std::string(job)];
}

std::string renderPrometheus(const std::vector<Sample>& samples) {
  Registry& r = registry();
  const auto& bounds = latencyBuckets();
  std::string out;
  std::lock_guard lock(r.mutex);

  std::map<std::pair<std::string, int>, std::uint64_t> requests;
  std::map<std::string, Latency> latencies;
  for (RequestShard* shard : r.requestShards) {
    std::lock_guard shardLock(shard->mutex);
    for (const auto& [route, counts] : shard->routes) {
      for (const auto& [status, count] : counts.byStatus) requests[{route, status}] += count;
      Latency& l = latencies[route];
      if (l.buckets.empty()) l.buckets.assign(bounds.size(), 0);
      for (size_t i = 0; i < bounds.size(); ++i) l.buckets[i] += counts.latency.buckets[i];
      l.sum += counts.latency.sum;
      l.count += counts.latency.count;
    }
  }

  header(out, "tunelark_http_requests_total", "HTTP requests answered, by route and status.",
         "counter");
  for (const auto& [key, count] : requests) {
    out += fmt::format("tunelark_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n",
                       label(key.first), key.second, count);
  }

  header(out, "tunelark_http_request_duration_seconds",
         "Time from a parsed request to its answer, by route.", "histogram");
  for (const auto& [route, l] : latencies) {
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
      cumulative += l.buckets[i];
      out += fmt::format(
          "tunelark_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n",
          label(route), number(bounds[i]), cumulative);
    }
    out += fmt::format(
        "tunelark_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n",
        label(route), l.count);
    out += fmt::format("tunelark_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n",
                       label(route), number(l.sum));
    out += fmt::format("tunelark_http_request_duration_seconds_count{{route=\"{}\"}} {}\n",
                       label(route), l.count);
  }

  header(out, "tunelark_listens_total",
         "Listens by source: stored, the same play as one stored, the same play as one deleted, or "
         "refused.",
         "counter");
  for (const auto& [key, count] : r.listens) {
    out += fmt::format("tunelark_listens_total{{source=\"{}\",outcome=\"{}\"}} {}\n",
                       label(key.first), outcomeName(key.second), count);
  }

  header(out, "tunelark_cache_failures_total", "Cache commands that failed.", "counter");
  out += fmt::format("tunelark_cache_failures_total {}\n", r.cacheFailures);

  header(out, "tunelark_job_runs_total", "Background job runs started, by job.", "counter");
  for (const auto& [job, count] : r.jobRuns) {
    out += fmt::format("tunelark_job_runs_total{{job=\"{}\"}} {}\n", label(job), count);
  }
  header(out, "tunelark_job_failures_total",
         "Background job failures, by job (a poll counts one per account that failed).", "counter");
  for (const auto& [job, count] : r.jobFailures) {
    out += fmt::format("tunelark_job_failures_total{{job=\"{}\"}} {}\n", label(job), count);
  }

  for (const auto& sample : samples) {
    header(out, sample.name, sample.help, sample.type);
    out += fmt::format("{} {}\n", sample.name, number(sample.value));
  }
  return out;
}

}  // namespace tunelark::metrics
