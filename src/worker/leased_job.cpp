#include "worker/leased_job.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace tunelark::worker {
namespace {

// Stops one run, logging why the first time only: the keeper and every thread of the run
// may each find the lease gone.
class RunStop {
 public:
  explicit RunStop(std::string name) : name_(std::move(name)) {}

  void lost(std::string_view why) {
    if (logged_.exchange(true)) return;
    logf("Job {} {}; stopping it", name_, why);
    source_.request_stop();
  }
  void forward() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::string name_;
  std::stop_source source_;
  std::atomic<bool> logged_{false};
};

// Renews the lease of one run until the run ends, and stops the run once the lease may be
// lost.
void keepLease(JobLeases& leases, const std::string& name, std::int64_t fence,
               std::chrono::seconds hold, RunStop& runStop, const std::stop_token& done) {
  auto interval = std::max<std::chrono::milliseconds>(hold / 3, std::chrono::milliseconds(100));
  auto lastRenewal = systemMonotonicTime();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!done.stop_requested()) {
    if (wake.wait_for(lock, done, interval, [] { return false; })) break;
    if (done.stop_requested()) break;
    auto renewed = leases.renew(name, fence, hold);
    if (renewed.ok() && *renewed) {
      lastRenewal = systemMonotonicTime();
      continue;
    }
    if (renewed.ok()) {
      runStop.lost("lost its lease to another instance");
      return;
    }
    // The renewal is measured from before the hold started counting, so a run stops with
    // some of the hold left rather than after another instance could have started it.
    if (systemMonotonicTime() - lastRenewal >= hold - interval) {
      runStop.lost("could not renew its lease: " + renewed.error().message);
      return;
    }
  }
}

}  // namespace

Job leased(LeasedJob job, JobLeases& leases, LeaseTimes times) {
  std::string name = job.name;
  auto run = [inner = std::move(job.run), &leases, times, name](const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    auto taken = leases.take(name, times);
    if (!taken.ok()) {
      // A conflict with a take on another node, or a database that does not answer: either
      // way this tick leaves the job to whoever got it.
      return;
    }
    if (!*taken) return;
    std::int64_t number = **taken;
    RunStop runStop(name);
    std::stop_callback forward(stop, [&runStop] { runStop.forward(); });
    store::LeaseFence fence(name, leases.holder(), number,
                            [&runStop] { runStop.lost("lost its lease to another instance"); });
    {
      std::jthread keeper([&](const std::stop_token& done) {
        keepLease(leases, name, number, times.hold, runStop, done);
      });
      inner(runStop.token(), fence);
    }
    leases.release(name, number);
  };
  return Job{std::move(name), std::move(run)};
}

}  // namespace tunelark::worker
