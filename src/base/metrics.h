// The process's counters for a monitor: requests by route and status with their latency,
// listens by source and outcome, cache failures, background job runs and failures. One
// registry per process, since every layer counts into it and the counts describe the
// process as a whole. Safe to use from any thread.
//
// Label values come from fixed sets chosen by the service (route templates, source names,
// job names), never from request input, so the registry stays small whatever clients send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tunelark::metrics {

// What became of a listen: stored, the same play as a stored one, the same play as one its
// owner deleted, or refused (out of the accepted window or bounds, or unreadable).
enum class ListenOutcome { kStored, kSamePlay, kDeletedBefore, kRefused };

void countRequest(std::string_view route, int status, std::chrono::duration<double> latency);
void countListen(std::string_view source, ListenOutcome outcome);
void countCacheFailure();
void countJobRun(std::string_view job);
void countJobFailure(std::string_view job);

// A value read at scrape time (pool sizes, memory), rendered after the counters.
struct Sample {
  std::string name;  // a Prometheus metric name
  std::string help;
  std::string type;  // "gauge" or "counter"
  double value = 0;
};

// Every counter and the samples in the Prometheus text exposition format (version 0.0.4).
std::string renderPrometheus(const std::vector<Sample>& samples);

// The upper bounds of the latency histogram's buckets, in seconds (+Inf is implied).
const std::vector<double>& latencyBuckets();

}  // namespace tunelark::metrics
