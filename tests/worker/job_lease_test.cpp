#include "worker/job_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "store/lease_fence.h"
#include "store/transaction_retry.h"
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
    std::string job = std::string("job ") + c.state;
    if (c.expiresIn) {
      ASSERT_TRUE(test.db()
                      .query("INSERT INTO `job_leases` (`name`, `holder`, `fence`, `expires_at`, "
                             "`due_at`) VALUES (?, 'instance-b', 7, NOW(6) + INTERVAL ? SECOND, "
                             "NOW(6) + INTERVAL ? SECOND)",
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
    return leased(LeasedJob{"poll",
                            [&, name = leases.holder()](std::stop_token, const store::LeaseFence&) {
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
  EXPECT_EQ(overlaps.load(), 0);
  auto fence =
      store::getDbCount(test.db(), "SELECT `fence` FROM `job_leases` WHERE `name` = 'poll'");
  ASSERT_TRUE(fence.ok());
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
      {leased(LeasedJob{"poll", [&](std::stop_token, const store::LeaseFence&) { ++runs; }}, alive,
              {1s, 50ms})},
      {}, WorkerOptions{20ms, 1h});
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return runs >= 1; }));
  endQuietly(worker);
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
  BackgroundWorker worker({leased(LeasedJob{"poll",
                                            [&](std::stop_token stop, const store::LeaseFence&) {
                                              started = true;
                                              for (int i = 0; i < 3000 && !stop.stop_requested();
                                                   ++i) {
                                                std::this_thread::sleep_for(10ms);
                                              }
                                              stoppedByLease = stop.stop_requested();
                                            }},
                                  leases, {1s, 1h})},
                          {}, WorkerOptions{20ms, 1h});
  ::testing::internal::CaptureStderr();
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  ASSERT_TRUE(test.db()
                  .query("UPDATE `job_leases` SET `holder` = 'instance-b', `fence` = `fence` + 1 "
                         "WHERE `name` = 'poll'")
                  .ok());
  EXPECT_TRUE(eventually([&] { return stoppedByLease.load(); }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Job poll lost its lease to another instance; stopping it"), std::string::npos)
      << log;
  endQuietly(worker);
  EXPECT_EQ(leaseRow(test.db(), "poll"), "instance-b/2");
}

// Instance A takes the lease and stalls in the middle of its job (a long pause, SIGSTOP):
// its hold runs out on the database's clock, instance B takes the lease and writes. When A
// goes on, whatever it writes changes nothing, whether it stalled inside a transaction or
// before a statement that once ran on its own. Before the stall, and for B, writes land.
TEST(JobLeaseTest, AStalledHolderWritesNothingOnceAnotherInstanceTookItsLease) {
  enum class Write { kTransaction, kStatement };
  const struct Case {
    const char* name;
    Write write;
  } cases[] = {{"a transaction", Write::kTransaction}, {"a statement", Write::kStatement}};
  for (const Case& c : cases) {
    std::atomic<WallTime> now{WallTime(std::chrono::seconds(1'717'000'000))};
    TestDatabase test(true, [&now] { return now.load(); });
    store::Database& db = test.db();
    ASSERT_TRUE(db.query("CREATE TABLE `writes` (`by` VARCHAR(16) NOT NULL)").ok());
    // Writes the row `by` under `fence`, calling `stall` in the middle: inside the
    // transaction before its commit, or before the statement.
    auto write = [&](const store::LeaseFence& fence, const std::string& by,
                     const std::function<void()>& stall) -> Status {
      const char* insert = "INSERT INTO `writes` VALUES (?)";
      if (c.write == Write::kStatement) {
        stall();
        auto done = store::fencedQuery(db, fence, insert, {by});
        return done ? Status() : Status(done.error());
      }
      return store::withTransactionRetry(db, fence,
                                         [&](store::Transaction& tx) -> Status {
                                           auto done = tx.query(insert, {by});
                                           if (!done) return done.error();
                                           stall();
                                           return {};
                                         })
          .status;
    };
    auto rows = [&db](const std::string& by) {
      auto counted = store::getDbCount(db, "SELECT COUNT(*) FROM `writes` WHERE `by` = ?",
                                       std::vector<store::SqlParam>{by});
      return counted ? *counted : -1;
    };

    const LeaseTimes times{30s, 60s};
    JobLeases first(db, "instance-a");
    JobLeases second(db, "instance-b");
    std::promise<void> stalled;
    std::promise<void> resumed;
    std::shared_future<void> resume = resumed.get_future().share();
    std::atomic<bool> stoppedA{false};
    Status beforeA;
    Status afterA;
    Job a = leased(LeasedJob{"poll",
                             [&](std::stop_token stop, const store::LeaseFence& fence) {
                               beforeA = write(fence, "a before", [] {});
                               bool once = true;
                               afterA = write(fence, "a after", [&] {
                                 if (!std::exchange(once, false)) return;
                                 stalled.set_value();
                                 resume.wait();
                               });
                               stoppedA = stop.stop_requested();
                             }},
                   first, times);
    Status wroteB;
    Job b = leased(LeasedJob{"poll",
                             [&](std::stop_token, const store::LeaseFence& fence) {
                               wroteB = write(fence, "b", [] {});
                             }},
                   second, times);

    ::testing::internal::CaptureStderr();
    std::thread holder([&] { a.run({}); });
    stalled.get_future().wait();
    // Past A's hold and the job's next due time: B's tick finds the lease free.
    now = now.load() + 90s;
    b.run({});
    resumed.set_value();
    holder.join();
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(beforeA.ok()) << c.name;
    EXPECT_TRUE(wroteB.ok()) << c.name;
    ASSERT_FALSE(afterA.ok()) << c.name;
    EXPECT_EQ(afterA.error().kind, store::kLeaseLost) << c.name;
    EXPECT_EQ(afterA.error().message, "Lease of job poll has passed to another instance") << c.name;
    EXPECT_EQ(rows("a before"), 1) << c.name;
    EXPECT_EQ(rows("b"), 1) << c.name;
    EXPECT_EQ(rows("a after"), 0) << c.name;
    EXPECT_EQ(leaseRow(db, "poll"), "instance-b/2") << c.name;
    // The run that lost its lease is stopped, and says so once.
    EXPECT_TRUE(stoppedA.load()) << c.name;
    const std::string line = "Job poll lost its lease to another instance; stopping it";
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace tunelark::worker
