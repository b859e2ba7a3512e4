/*
 * Checks job leases against a test database: who may take a lease, and what happens to a job's
 * runs as its lease is taken, lost or left to expire. The first test calls take() directly on
 * prepared rows, while the others drive leased jobs through background workers and judge them by
 * flags and counters that the jobs set. Worker timing varies, so those tests poll for a result
 * instead of sleeping for a fixed time, then end the workers and read the lease row.
 */
#include "worker/job_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_database.h"
#include "worker/leased_job.h"

namespace tunelark::worker {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Polls every 10 ms for up to 3000 rounds, so a condition that stays false fails after roughly 30
// seconds instead of hanging. The condition runs on the test's thread and must do its own locking.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Gives holder and fence as one string, such as "instance-a/1". A failed query or a missing row
// gives "?", which matches no expected value, so the comparison fails visibly.
std::string leaseRow(store::Database& db, const std::string& job) {
  auto row =
      db.query("SELECT CONCAT(`holder`, '/', `fence`) FROM `job_leases` WHERE `name` = ?", {job});
  return row.ok() && row->rows.size() == 1 ? row->rows[0].text(0) : "?";
}

void endQuietly(BackgroundWorker& worker) {
  ::testing::internal::CaptureStdout();
  worker.EndBackgroundWorkers();
  ::testing::internal::GetCapturedStdout();
}

// The states a lease row can be in when an instance tries to take it.
TEST(JobLeaseTest, TakesOnlyALeaseThatIsFreeAndDue) {
  struct Case {
    const char* state;
    std::optional<std::int64_t> expiresIn;  // seconds from now; none: no row yet
    std::int64_t dueIn;
    // Also encodes whether take() should succeed: a row that ends up with instance-a means yes.
    // Inserted rows start as instance-b/7, so a successful take gives instance-a/8 and a refused
    // one leaves instance-b/7.
    const char* rowAfter;
  };
  const Case cases[] = {
      {"never taken", std::nullopt, 0, "instance-a/1"},
      {"expired and due", -1, -1, "instance-a/8"},
      {"held by a live run", 20, -1, "instance-b/7"},
      {"released but not due", -1, 20, "instance-b/7"},
      {"held and not due", 20, 20, "instance-b/7"},
  };
  TestDatabase test;
  JobLeases leases(test.db(), "instance-a");
  for (const Case& c : cases) {
    // A name per case keeps the rows apart in the one shared database.
    std::string job = std::string("job ") + c.state;
    if (c.expiresIn) {
      ASSERT_TRUE(test.db()
                      .query("INSERT INTO `job_leases` VALUES (?, 'instance-b', 7, NOW(6) + "
                             "INTERVAL ? SECOND, NOW(6) + INTERVAL ? SECOND)",
                             {job, *c.expiresIn, c.dueIn})
                      .ok());
    }
    auto taken = leases.take(job, {30s, 60s});
    ASSERT_TRUE(taken.ok()) << c.state << ": " << taken.error().message;
    EXPECT_EQ(taken->has_value(), std::string(c.rowAfter).starts_with("instance-a")) << c.state;
    EXPECT_EQ(leaseRow(test.db(), job), c.rowAfter) << c.state;
  }
}

// Two instances on one database, each ticking ten times per lease period: the job runs on
// one of them at a time, and every run under a fence of its own.
TEST(JobLeaseTest, TwoInstancesNeverRunAJobAtOnce) {
  TestDatabase test;
  JobLeases first(test.db(), "instance-a");
  JobLeases second(test.db(), "instance-b");
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex mutex;
  std::vector<std::string> holders;
  auto job = [&](JobLeases& leases) {
    return leased(Job{"poll",
                      [&, name = leases.holder()](std::stop_token) {
                        // Incrementing and testing in one atomic step means that of two
                        // overlapping runs, the later one sees 2 and counts the overlap.
                        if (++running > 1) ++overlaps;
                        std::this_thread::sleep_for(20ms);
                        {
                          std::lock_guard lock(mutex);
                          holders.push_back(name);
                        }
                        --running;
                      }},
                  leases, {1s, 200ms});
  };
  {
    BackgroundWorker a({job(first)}, {}, WorkerOptions{20ms, 1h});
    BackgroundWorker b({job(second)}, {}, WorkerOptions{20ms, 1h});
    a.StartBackgroundWorkers();
    b.StartBackgroundWorkers();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return holders.size() >= 5;
    }));
    endQuietly(a);
    endQuietly(b);
  }
  // The counters and holders are read without the mutex from here on, which relies on both workers
  // having ended.
  EXPECT_EQ(overlaps.load(), 0);
  auto fence =
      store::getDbCount(test.db(), "SELECT `fence` FROM `job_leases` WHERE `name` = 'poll'");
  ASSERT_TRUE(fence.ok());
  // The first take sets the fence to 1 and each later one adds 1, so five runs must leave 5. A
  // take without a run, or a run without a take, would break the equality.
  EXPECT_EQ(*fence, static_cast<std::int64_t>(holders.size()));
}

// An instance that took the lease and died (it never renews or releases): another instance
// runs the job once the hold has run out.
TEST(JobLeaseTest, AnotherInstanceTakesOverFromOneThatDied) {
  TestDatabase test;
  JobLeases dead(test.db(), "instance-dead");
  auto taken = dead.take("poll", {1s, 50ms});
  ASSERT_TRUE(taken.ok() && taken->has_value());
  JobLeases alive(test.db(), "instance-alive");
  std::atomic<int> runs{0};
  BackgroundWorker worker(
      {leased(Job{"poll", [&](std::stop_token) { ++runs; }}, alive, {1s, 50ms})}, {},
      WorkerOptions{20ms, 1h});
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return runs >= 1; }));
  endQuietly(worker);
  // Only the holder is compared, because the job may run several times before the worker ends,
  // raising the fence each time.
  EXPECT_TRUE(leaseRow(test.db(), "poll").starts_with("instance-alive/"))
      << leaseRow(test.db(), "poll");
}

// A run whose lease another instance took (this one stalled past its hold, say) is stopped,
// so that the two do not go on side by side.
TEST(JobLeaseTest, ARunThatLostItsLeaseIsStopped) {
  TestDatabase test;
  JobLeases leases(test.db(), "instance-a");
  std::atomic<bool> started{false};
  std::atomic<bool> stoppedByLease{false};
  BackgroundWorker worker({leased(Job{"poll",
                                      [&](std::stop_token stop) {
                                        started = true;
                                        // The bound lets the run finish even if no stop arrives;
                                        // stoppedByLease then stays false.
                                        for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) {
                                          std::this_thread::sleep_for(10ms);
                                        }
                                        stoppedByLease = stop.stop_requested();
                                      }},
                                  leases, {1s, 1h})},
                          {}, WorkerOptions{20ms, 1h});
  ::testing::internal::CaptureStderr();
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Imitates a takeover by changing the holder and raising the fence, as a real take would.
  ASSERT_TRUE(test.db()
                  .query("UPDATE `job_leases` SET `holder` = 'instance-b', `fence` = `fence` + 1 "
                         "WHERE `name` = 'poll'")
                  .ok());
  // Waiting before endQuietly matters: the worker has not been told to end yet, so shutdown cannot
  // be the source of this stop.
  EXPECT_TRUE(eventually([&] { return stoppedByLease.load(); }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Job poll lost its lease to another instance; stopping it"), std::string::npos)
      << log;
  endQuietly(worker);
  // Fence 1 from the first take plus 1 from the update gives 2, so the losing instance neither
  // overwrote the new holder nor took the lease again.
  EXPECT_EQ(leaseRow(test.db(), "poll"), "instance-b/2");
}

}  // namespace
}  // namespace tunelark::worker
