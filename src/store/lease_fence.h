// The fence of one run of a leased background job (worker/leased_job.h): the job's row in
// `job_leases` as this run took it, by job name, holder and fence number (the number grows
// by one with every take). A write made under the fence commits only while the row still
// carries this take: its transaction, last before its commit, bumps the row's `writes`
// where name, holder and fence match, and rolls back when no row matched.
//
// The bump is an update that always changes the row, so the row is in the transaction's
// write set: on Galera, a take of the row on another node and the job's commit then conflict
// at certification and one of them loses, where a read of the row (even a locking one) would
// not conflict with a write on another node. On one server the row lock orders them. Either
// way a run's writes all come before the take that ends its lease, or are not made at all.
//
// Thread-safe: one fence serves every thread of a run (the fan-out over users) at once, and
// must outlive the run's transactions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::store {

// Error kind of a write whose fence failed: the lease has passed to a later take.
inline constexpr ErrorKind kLeaseLost = ErrorKind::kLeaseLost;

class LeaseFence {
 public:
  // No lease: every check passes without a statement, for writes made outside a leased job
  // (request handlers, start-up, tools).
  LeaseFence() = default;
  // `onLost` runs once, on the thread whose check first finds the row taken by another take.
  LeaseFence(std::string job, std::string holder, std::int64_t number,
             std::function<void()> onLost = {});
  LeaseFence(const LeaseFence&) = delete;
  LeaseFence& operator=(const LeaseFence&) = delete;

  // The fence of no lease, for default arguments.
  static const LeaseFence& none();

  bool leased() const { return !job_.empty(); }
  // True once a check has found the lease taken; it is never regained.
  bool lost() const { return lost_.load(); }

  // Runs the check in `tx`, or in the transaction that `session` has open. Returns ok when
  // the row still carries this take (or there is no lease); "Lease of job <name> has passed
  // to another instance" (kind kLeaseLost) when it does not, which then every later check
  // returns at once; or the database's error. The caller rolls back on any error.
  // REQUIRES: the last statement before the commit; the check holds the row's lock until then.
  Status check(Transaction& tx) const;
  Status check(Session& session) const;

 private:
  template <class Connection>
  Status checkOn(Connection& connection) const;
  Error lostError() const;

  std::string job_;
  std::string holder_;
  std::int64_t number_ = 0;
  std::function<void()> onLost_;
  mutable std::atomic<bool> lost_{false};
};

}  // namespace tunelark::store
