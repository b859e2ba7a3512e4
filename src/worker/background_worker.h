// The background loop: a minute ticker and an hour ticker that start jobs (the pollers, and
// the hourly clean-up and artwork jobs) without waiting for them. Each job runs on a thread
// of its own, so a slow or hanging job never delays the clock or the other jobs; a tick that
// finds the previous run of the same job still going starts no second one, so runs of one
// job never overlap. The first tick of each ticker comes one full period after the start;
// ticks missed while the loop was busy collapse into one.
//
// StartBackgroundWorkers and EndBackgroundWorkers are meant for the owning thread (start-up
// and shutdown); the jobs themselves must be safe to run beside the request handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tunelark::worker {

struct Job {
  std::string name;
  // Runs one pass; should return soon after `stop` is requested.
  std::function<void(std::stop_token stop)> run;
};

struct WorkerOptions {
  std::chrono::milliseconds minutePeriod{60'000};
  std::chrono::milliseconds hourPeriod{3'600'000};
};

class BackgroundWorker {
 public:
  BackgroundWorker(std::vector<Job> minuteJobs, std::vector<Job> hourJobs,
                   WorkerOptions options = {});
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;
  // Ends the loop and waits for the jobs, as EndBackgroundWorkers.
  ~BackgroundWorker();

  // Starts the loop and returns at once. A second call does nothing.
  void StartBackgroundWorkers();
  // Stops the loop (writing "Stopping background workers" once), asks running jobs to stop
  // and waits until they have returned. Safe to call more than once and without a start.
  void EndBackgroundWorkers();

  // How many times each ticker has ticked since the start; for tests and diagnostics.
  long minuteTicks() const { return minuteTicks_.load(); }
  long hourTicks() const { return hourTicks_.load(); }

 private:
  struct Slot {
    Job job;
    std::atomic<bool> running{false};
    std::jthread thread;  // the latest run, finished or not
  };

  void loop();
  void launch(Slot& slot);

  std::vector<std::unique_ptr<Slot>> minuteJobs_;
  std::vector<std::unique_ptr<Slot>> hourJobs_;
  WorkerOptions options_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  bool started_ = false;   // only touched by the owning thread
  bool ended_ = false;     // only touched by the owning thread
  std::thread loop_;
  std::atomic<long> minuteTicks_{0};
  std::atomic<long> hourTicks_{0};
};

}  // namespace tunelark::worker
