// Leases that make each background job run on one instance at a time when several instances
// share one database, and once per period across all of them. A lease is a row of
// `job_leases`; the database's clock decides expiry, so the instances' clocks need not agree.
//
// The lease lives in the database rather than in Redis: a Redis restart (or a failover to a
// replica that had not seen the last write) forgets a key, and two pollers would then run
// at once and store the same plays twice. A row survives whatever the database survives,
// and on Galera two instances that take the same row on two nodes at once conflict at
// commit, so one of them loses.
//
// Each take raises the row's fence number by one. The run that took it writes under that
// number (store/lease_fence.h, handed out by worker/leased_job.h), so that a run whose lease
// has passed to a later take can no longer write, however late it notices.
//
// Thread-safe: every call is one autocommit statement on a pooled connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::worker {

struct LeaseTimes {
  // How long a run holds the lease without renewing it; a holder that dies is replaced
  // after at most this long (plus the taker's next tick).
  std::chrono::seconds hold{30};
  // How long after a take the job is due again, across all instances.
  std::chrono::milliseconds period{60'000};
};

class JobLeases {
 public:
  // `holder` names this instance in the rows it takes (host and process, say).
  JobLeases(store::Database& db, std::string holder) : db_(db), holder_(std::move(holder)) {}
  JobLeases(const JobLeases&) = delete;
  JobLeases& operator=(const JobLeases&) = delete;

  // Takes the lease of `job` when the job is due and no live run holds it. Returns the fence
  // of the take, nullopt when another run holds it or the job is not due yet, or the
  // database's error (a Galera certification conflict included: then the other take won).
  Result<std::optional<std::int64_t>> take(const std::string& job, const LeaseTimes& times);
  // Extends a held lease by `hold`. Returns false when the lease is no longer this take's
  // (it expired and another instance took it), or the database's error.
  Result<bool> renew(const std::string& job, std::int64_t fence, std::chrono::seconds hold);
  // Ends the run's hold, leaving the due time as it is, so that a stopping instance hands the
  // job over at the next due time. Errors are dropped: the hold expires by itself.
  void release(const std::string& job, std::int64_t fence);

  const std::string& holder() const { return holder_; }

 private:
  store::Database& db_;
  std::string holder_;
};

}  // namespace tunelark::worker
