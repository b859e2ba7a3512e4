#include "store/cluster_lock.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"

namespace tunelark::store {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(250);

}  // namespace

std::string instanceName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::random_device random;
  return fmt::format("{:.100}/{}/{:08x}", host.data(), ::getpid(), random());
}

Status createClusterLockTable(Session& session) {
  auto created = session.query(
      "CREATE TABLE IF NOT EXISTS `cluster_locks` (`name` VARCHAR(64) NOT NULL PRIMARY KEY, "
      "`holder` VARCHAR(128) NOT NULL, `expires_at` DATETIME(6) NOT NULL) ENGINE=InnoDB");
  if (!created) return created.error();
  return {};
}

ClusterLock::ClusterLock(Database& db, std::string name, std::string holder,
                         std::chrono::seconds hold)
    : db_(db), name_(std::move(name)), holder_(std::move(holder)), hold_(hold) {}

ClusterLock::~ClusterLock() {
  if (!keeper_.joinable()) return;
  keeper_.request_stop();
  keeper_.join();
  (void)db_.query(
      "UPDATE `cluster_locks` SET `expires_at` = NOW(6) WHERE `name` = ? AND `holder` = ?",
      {name_, holder_});
}

Result<bool> ClusterLock::tryTake() {
  auto seeded = db_.query(
      "INSERT IGNORE INTO `cluster_locks` (`name`, `holder`, `expires_at`) VALUES (?, '', NOW(6))",
      {name_});
  if (!seeded) return seeded.error();
  auto taken = db_.query(
      "UPDATE `cluster_locks` SET `holder` = ?, `expires_at` = NOW(6) + INTERVAL ? SECOND "
      "WHERE `name` = ? AND `expires_at` <= NOW(6)",
      {holder_, static_cast<std::int64_t>(hold_.count()), name_});
  if (!taken) return taken.error();
  return taken->affectedRows > 0;
}

Status ClusterLock::acquire(std::chrono::seconds wait) {
  auto deadline = systemMonotonicTime() + wait;
  while (true) {
    auto taken = tryTake();
    // A certification conflict or a deadlock means another process took the row at the
    // same moment: the lock is taken, which the next try will see.
    if (!taken && taken.error().code != kErrorDeadlock &&
        taken.error().code != kErrorLockWaitTimeout) {
      return Error{fmt::format("can't acquire lock: {}", taken.error().message)};
    }
    if (taken && *taken) break;
    if (systemMonotonicTime() + kRetryPause > deadline) {
      return Error{fmt::format("can't acquire lock {} within {} seconds", name_, wait.count())};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  keeper_ = std::jthread([this](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, hold_ / 3, [] { return false; })) {
      if (stop.stop_requested()) return;
      auto renewed = db_.query(
          "UPDATE `cluster_locks` SET `expires_at` = NOW(6) + INTERVAL ? SECOND "
          "WHERE `name` = ? AND `holder` = ?",
          {static_cast<std::int64_t>(hold_.count()), name_, holder_});
      if (!renewed) logf("Could not renew lock {}: {}", name_, renewed.error().message);
    }
  });
  return {};
}

}  // namespace tunelark::store
