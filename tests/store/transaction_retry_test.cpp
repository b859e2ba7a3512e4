#include "store/transaction_retry.h"

#include <gtest/gtest.h>

#include <string>

#include "support/commit_cutting_proxy.h"
#include "support/test_database.h"

namespace tunelark::store {
namespace {

using Cut = testing::CommitCuttingProxy::Cut;

// Transactions on a pool whose connections pass through a proxy that cuts one at its COMMIT.
class LostCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        database_.db().execScript("CREATE TABLE `listens` (`id` VARCHAR(36) PRIMARY KEY)").ok());
    auto options = database_.options();
    proxy_ = std::make_unique<testing::CommitCuttingProxy>(options.host, options.port);
    options.port = proxy_->port();
    auto opened = Database::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    proxied_ = std::move(*opened);
  }

  // Inserts one row per attempt (a new id each time, as a new random UUID would be) and,
  // with `witness`, names it as the commit witness. `steps` records each run of the work
  // ("w") and of the settling after it ("s").
  TransactionOutcome insertOne(bool witness, int& runs, std::string& steps) {
    auto settle = [&] { steps += "s"; };
    return withTransactionRetry(
        *proxied_,
        [&](Transaction& tx) -> Status {
          ++runs;
          steps += "w";
          std::string id = "listen-" + std::to_string(++made_);
          auto inserted = tx.query("INSERT INTO `listens` (`id`) VALUES (?)", {id});
          if (!inserted) return inserted.error();
          if (witness) tx.setCommitWitness({"SELECT COUNT(*) FROM `listens` WHERE `id` = ?", {id}});
          return {};
        },
        settle);
  }

  std::int64_t rows() { return *getDbCount(database_.db(), "SELECT COUNT(*) FROM `listens`"); }

  testing::TestDatabase database_{false};
  std::unique_ptr<testing::CommitCuttingProxy> proxy_;
  std::unique_ptr<Database> proxied_;
  int made_ = 0;
};

TEST_F(LostCommitTest, TheWitnessTellsWhetherToRepeat) {
  struct Case {
    const char* name;
    Cut cut;
    bool witness;
    bool ok;
    bool confirmed;
    int runs;
    std::int64_t rows;  // added by the call
    std::string steps;
  } cases[] = {
      {"committed, answer lost", Cut::kAfterServerAnswered, true, true, true, 1, 1, "ws"},
      {"never committed", Cut::kBeforeForwarding, true, true, false, 2, 1, "wsws"},
      // Without a witness nothing can be told: the failure is reported, nothing repeated.
      {"committed, no witness", Cut::kAfterServerAnswered, false, false, false, 1, 1, "ws"},
      {"never committed, no witness", Cut::kBeforeForwarding, false, false, false, 1, 0, "ws"},
  };
  for (const auto& c : cases) {
    std::int64_t before = rows();
    proxy_->cutNextCommit(c.cut);
    int runs = 0;
    std::string steps;
    TransactionOutcome outcome = insertOne(c.witness, runs, steps);
    EXPECT_EQ(outcome.ok(), c.ok) << c.name;
    EXPECT_EQ(outcome.commitConfirmed, c.confirmed) << c.name;
    if (!c.ok) {
      EXPECT_EQ(outcome.failedStep, TransactionStep::kCommit) << c.name;
      EXPECT_TRUE(isLostConnection(outcome.status.error())) << c.name;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(rows() - before, c.rows) << c.name;
  }
  EXPECT_EQ(proxy_->cuts(), 4);
}

TEST(TransactionRetryTest, ConflictsOfConcurrentWritersAreRetryable) {
  struct Case {
    int code;
    const char* text;
    bool retryable;
  } cases[] = {
      // Also how Galera reports a failed certification.
      {kErrorDeadlock, "Deadlock found when trying to get lock; try restarting transaction", true},
      {kErrorLockWaitTimeout, "Lock wait timeout exceeded; try restarting transaction", true},
      {kErrorDuplicateKey, "Duplicate entry '1' for key 'PRIMARY'", true},
      // A Galera node out of the primary component.
      {kErrorNodeNotReady, "WSREP has not yet prepared node for application use", true},
      {kErrorNodeNotReady, "Not connected to Primary Component", true},
      // The same number from a server without Galera: a command it does not know.
      {kErrorNodeNotReady, "Unknown command", false},
      // The pool has waited for a connection already.
      {kErrorTooManyConnections, "Too many connections", false},
      {1064, "You have an error in your SQL syntax", false},
      {1146, "Table 't.x' doesn't exist", false},
      {0, "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableError(databaseError(c.text, static_cast<unsigned>(c.code))), c.retryable)
        << c.code << " " << c.text;
  }
}

TEST(TransactionRetryTest, RefusedSessionsAreTooManyConnections) {
  for (int code :
       {kErrorTooManyConnections, kErrorTooManyUserConnections, kErrorUserLimitReached}) {
    EXPECT_EQ(databaseErrorKind(static_cast<unsigned>(code)), ErrorKind::kTooManyConnections)
        << code;
  }
}

}  // namespace
}  // namespace tunelark::store
