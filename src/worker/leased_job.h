// Wraps a background job so that it runs only under its lease (see job_lease.h): a tick on
// an instance that does not get the lease does nothing. While the job runs, a keeper thread
// renews the lease; when a renewal finds the lease taken by another instance, or no renewal
// has succeeded for as long as the lease holds, the job is asked to stop, since another
// instance may be running it by then. The wrapped job is as thread-safe as the job itself.
#pragma once

#include "worker/background_worker.h"
#include "worker/job_lease.h"

namespace tunelark::worker {

// REQUIRES: `leases` outlives the returned job's runs.
Job leased(Job job, JobLeases& leases, LeaseTimes times);

}  // namespace tunelark::worker
