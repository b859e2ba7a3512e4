#include "store/cluster_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_database.h"

namespace tunelark::store {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

class ClusterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = test_.db().session();
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(createClusterLockTable(*session).ok());
  }
  Database& db() { return test_.db(); }

 private:
  TestDatabase test_{false};
};

TEST_F(ClusterLockTest, ASecondHolderWaitsUntilTheFirstReleases) {
  auto first = std::make_unique<ClusterLock>(db(), "schema", "process-a");
  ASSERT_TRUE(first->acquire(1s).ok());
  ClusterLock second(db(), "schema", "process-b");
  Status refused = second.acquire(1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "can't acquire lock schema within 1 seconds");
  ClusterLock other(db(), "other", "process-b");
  EXPECT_TRUE(other.acquire(0s).ok()) << "locks of other names are independent";
  first.reset();
  EXPECT_TRUE(second.acquire(1s).ok());
}

// A process that took the lock and died leaves a row that nobody renews.
TEST_F(ClusterLockTest, ALockLeftByADeadProcessIsFreeOnceItsHoldRunsOut) {
  struct Case {
    std::int64_t expiresIn;  // seconds
    bool free;
  };
  const Case cases[] = {{-1, true}, {0, true}, {30, false}};
  for (const Case& c : cases) {
    std::string name = "lock" + std::to_string(c.expiresIn);
    ASSERT_TRUE(db().query("INSERT INTO `cluster_locks` VALUES (?, 'dead', NOW(6) + INTERVAL ? "
                           "SECOND)",
                           {name, c.expiresIn})
                    .ok());
    ClusterLock lock(db(), name, "process-a");
    EXPECT_EQ(lock.acquire(0s).ok(), c.free) << "expires in " << c.expiresIn;
  }
}

// A migration may run longer than one hold: the holder renews it meanwhile.
TEST_F(ClusterLockTest, AHeldLockIsRenewedPastItsHold) {
  ClusterLock first(db(), "schema", "process-a", 1s);
  ASSERT_TRUE(first.acquire(0s).ok());
  std::this_thread::sleep_for(2500ms);
  ClusterLock second(db(), "schema", "process-b");
  EXPECT_FALSE(second.acquire(0s).ok());
}

}  // namespace
}  // namespace tunelark::store
