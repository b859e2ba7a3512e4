#include "worker/leased_job.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace tunelark::worker {
namespace {

// Renews the lease of one run until the run ends, and stops the run once the lease may be
// lost.
void keepLease(JobLeases& leases, const std::string& name, std::int64_t fence,
               std::chrono::seconds hold, std::stop_source& runStop, std::stop_token done) {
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
      logf("Job {} lost its lease to another instance; stopping it", name);
      runStop.request_stop();
      return;
    }
    // The renewal is measured from before the hold started counting, so a run stops with
    // some of the hold left rather than after another instance could have started it.
    if (systemMonotonicTime() - lastRenewal >= hold - interval) {
      logf("Job {} could not renew its lease: {}; stopping it", name, renewed.error().message);
      runStop.request_stop();
      return;
    }
  }
}

}  // namespace

Job leased(Job job, JobLeases& leases, LeaseTimes times) {
  std::string name = job.name;
  auto run = [inner = std::move(job.run), &leases, times, name](std::stop_token stop) {
    if (stop.stop_requested()) return;
    auto taken = leases.take(name, times);
    if (!taken.ok()) {
      // A conflict with a take on another node, or a database that does not answer: either
      // way this tick leaves the job to whoever got it.
      return;
    }
    if (!*taken) return;
    std::int64_t fence = **taken;
    std::stop_source runStop;
    std::stop_callback forward(stop, [&runStop] { runStop.request_stop(); });
    {
      std::jthread keeper(
          [&](std::stop_token done) { keepLease(leases, name, fence, times.hold, runStop, done); });
      inner(runStop.get_token());
    }
    leases.release(name, fence);
  };
  return Job{std::move(name), std::move(run)};
}

}  // namespace tunelark::worker
