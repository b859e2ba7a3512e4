#include "worker/job_lease.h"

#include <fmt/format.h>

namespace tunelark::worker {
namespace {

std::int64_t milliseconds(std::chrono::milliseconds value) { return value.count(); }

}  // namespace

Result<std::optional<std::int64_t>> JobLeases::take(const std::string& job,
                                                    const LeaseTimes& times) {
  auto seeded = db_.query("INSERT IGNORE INTO `job_leases` (`name`) VALUES (?)", {job});
  if (!seeded) return seeded.error();
  // The due time is set a little short of one period: the instances' tickers run out of
  // phase, and the holder's own next tick must find the job due again, or the job would
  // skip a period whenever that tick came a moment early.
  auto slack = std::min(times.period / 10, std::chrono::milliseconds(5'000));
  // One statement tests and takes, so two takers on one server are ordered by the row lock;
  // on two Galera nodes the later commit fails certification (or is re-run by the node and
  // then finds the row taken).
  auto taken = db_.query(
      "UPDATE `job_leases` SET `holder` = ?, `fence` = `fence` + 1, "
      "`expires_at` = NOW(6) + INTERVAL ? SECOND, "
      "`due_at` = NOW(6) + INTERVAL ? * 1000 MICROSECOND "
      "WHERE `name` = ? AND `expires_at` <= NOW(6) AND `due_at` <= NOW(6)",
      {holder_, static_cast<std::int64_t>(times.hold.count()), milliseconds(times.period - slack),
       job});
  if (!taken) return taken.error();
  if (taken->affectedRows == 0) return std::optional<std::int64_t>();
  auto fence = db_.query("SELECT `fence` FROM `job_leases` WHERE `name` = ? AND `holder` = ?",
                         {job, holder_});
  if (!fence) return fence.error();
  if (fence->rows.empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(std::stoll(fence->rows[0].text(0)));
}

Result<bool> JobLeases::renew(const std::string& job, std::int64_t fence,
                              std::chrono::seconds hold) {
  auto renewed = db_.query(
      "UPDATE `job_leases` SET `expires_at` = NOW(6) + INTERVAL ? SECOND "
      "WHERE `name` = ? AND `holder` = ? AND `fence` = ?",
      {static_cast<std::int64_t>(hold.count()), job, holder_, fence});
  if (!renewed) return renewed.error();
  // A renewal within the same microsecond changes nothing and reports no row; the row is
  // still ours when it carries our fence.
  if (renewed->affectedRows > 0) return true;
  auto mine = db_.query(
      "SELECT COUNT(*) FROM `job_leases` WHERE `name` = ? AND `holder` = ? AND `fence` = ? "
      "AND `expires_at` > NOW(6)",
      {job, holder_, fence});
  if (!mine) return mine.error();
  return !mine->rows.empty() && mine->rows[0].text(0) != "0";
}

void JobLeases::release(const std::string& job, std::int64_t fence) {
  (void)db_.query(
      "UPDATE `job_leases` SET `expires_at` = NOW(6) "
      "WHERE `name` = ? AND `holder` = ? AND `fence` = ?",
      {job, holder_, fence});
}

}  // namespace tunelark::worker
