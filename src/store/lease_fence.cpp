#include "store/lease_fence.h"

namespace tunelark::store {

LeaseFence::LeaseFence(std::string job, std::string holder, std::int64_t number,
                       std::function<void()> onLost)
    : job_(std::move(job)),
      holder_(std::move(holder)),
      number_(number),
      onLost_(std::move(onLost)) {}

const LeaseFence& LeaseFence::none() {
  static const LeaseFence unleased;
  return unleased;
}

Error LeaseFence::lostError() const {
  return Error{"Lease of job " + job_ + " has passed to another instance", kLeaseLost};
}

template <class Connection>
Status LeaseFence::checkOn(Connection& connection) const {
  if (!leased()) return {};
  // A later take is for good: fence numbers only grow.
  if (lost()) return lostError();
  auto bumped = connection.query(
      "UPDATE `job_leases` SET `writes` = `writes` + 1 "
      "WHERE `name` = ? AND `holder` = ? AND `fence` = ?",
      {job_, holder_, number_});
  if (!bumped) return bumped.error();
  if (bumped->affectedRows == 1) return {};
  if (!lost_.exchange(true) && onLost_) onLost_();
  return lostError();
}

Status LeaseFence::check(Transaction& tx) const { return checkOn(tx); }

Status LeaseFence::check(Session& session) const { return checkOn(session); }

}  // namespace tunelark::store
