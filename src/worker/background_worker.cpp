#include "worker/background_worker.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/metrics.h"

namespace tunelark::worker {

BackgroundWorker::BackgroundWorker(std::vector<Job> minuteJobs, std::vector<Job> hourJobs,
                                   WorkerOptions options)
    : options_(options) {
  for (auto& job : minuteJobs) {
    minuteJobs_.push_back(std::make_unique<Slot>());
    minuteJobs_.back()->job = std::move(job);
  }
  for (auto& job : hourJobs) {
    hourJobs_.push_back(std::make_unique<Slot>());
    hourJobs_.back()->job = std::move(job);
  }
}

BackgroundWorker::~BackgroundWorker() { EndBackgroundWorkers(); }

void BackgroundWorker::StartBackgroundWorkers() {
  if (started_) return;
  started_ = true;
  loop_ = std::thread([this] { loop(); });
}

void BackgroundWorker::EndBackgroundWorkers() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
    printLine("Stopping background workers");
  }
  // The jobs use the database and the cache, which shut down after the worker: every job has
  // to be done before this returns.
  for (auto* slots : {&minuteJobs_, &hourJobs_}) {
    for (auto& slot : *slots) {
      if (slot->thread.joinable()) slot->thread.request_stop();
    }
    for (auto& slot : *slots) {
      if (slot->thread.joinable()) slot->thread.join();
    }
  }
}

void BackgroundWorker::launch(Slot& slot) {
  if (slot.running.load()) return;  // the previous run of this job is still going
  // The previous run has returned (running is false), so this join does not wait.
  if (slot.thread.joinable()) slot.thread.join();
  slot.running.store(true);
  metrics::countJobRun(slot.job.name);
  slot.thread = std::jthread([&slot](std::stop_token stop) {
    slot.job.run(std::move(stop));
    slot.running.store(false);
  });
}

void BackgroundWorker::loop() {
  auto start = systemMonotonicTime();
  auto nextMinute = start + options_.minutePeriod;
  auto nextHour = start + options_.hourPeriod;
  std::unique_lock lock(mutex_);
  while (true) {
    auto deadline = std::min(nextMinute, nextHour);
    wake_.wait_until(lock, deadline, [this] { return stopping_; });
    if (stopping_) return;
    auto now = systemMonotonicTime();
    bool minute = now >= nextMinute;
    bool hour = now >= nextHour;
    // Ticks missed while the process was stalled are not made up: one tick, then the next
    // one period on.
    auto advance = [now](MonotonicTime& next, std::chrono::milliseconds period) {
      while (next <= now) next += period;
    };
    if (minute) advance(nextMinute, options_.minutePeriod);
    if (hour) advance(nextHour, options_.hourPeriod);
    lock.unlock();
    if (minute) {
      ++minuteTicks_;
      for (auto& slot : minuteJobs_) launch(*slot);
    }
    if (hour) {
      ++hourTicks_;
      for (auto& slot : hourJobs_) launch(*slot);
    }
    lock.lock();
  }
}

}  // namespace tunelark::worker
