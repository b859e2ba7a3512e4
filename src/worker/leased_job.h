// Wraps a background job so that it runs only under its lease (see job_lease.h): a tick on
// an instance that does not get the lease does nothing. While the job runs, a keeper thread
// renews the lease; when a renewal finds the lease taken by another instance, or no renewal
// has succeeded for as long as the lease holds, the job is asked to stop, since another
// instance may be running it by then.
//
// The stop comes only at the job's next look at its token, and an instance that stalls (a
// long pause, SIGSTOP) looks late. So the job is handed the fence of its take
// (store/lease_fence.h) and makes every database write under it: a write whose transaction
// finds the lease taken since is rolled back, and the job is then asked to stop too. The loss
// is logged once per run, whichever sees it first. The wrapped job is as thread-safe as the
// job itself.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "store/lease_fence.h"
#include "worker/background_worker.h"
#include "worker/job_lease.h"

namespace tunelark::worker {

struct LeasedJob {
  std::string name;
  // Runs one pass, as Job::run; every write goes under `fence`, which lasts for the pass.
  std::function<void(std::stop_token stop, const store::LeaseFence& fence)> run;
};

// REQUIRES: `leases` outlives the returned job's runs.
Job leased(LeasedJob job, JobLeases& leases, LeaseTimes times);

}  // namespace tunelark::worker
