#include "store/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_database.h"

namespace tunelark::store {
namespace {

using testing::TestDatabase;

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : test_(false) {}

  void SetUp() override {
    ASSERT_TRUE(db().execScript("CREATE TABLE `items` (`id` INT PRIMARY KEY, `name` MEDIUMTEXT, "
                                "`data` BLOB, `at` DATETIME(6), `day` DATETIME, `ratio` DOUBLE)")
                    .ok());
  }

  Database& db() { return test_.db(); }
  // A second pool on the test's database with its own surplus idle time.
  std::unique_ptr<Database> openPool(std::chrono::milliseconds surplusIdle) {
    DatabaseOptions options = test_.options();
    options.surplusIdle = surplusIdle;
    auto pool = Database::open(options);
    EXPECT_TRUE(pool.ok());
    return pool.ok() ? std::move(pool).value() : nullptr;
  }

  std::int64_t countItems() {
    auto count = getDbCount(db(), "SELECT COUNT(*) FROM `items`");
    EXPECT_TRUE(count.ok());
    return count.ok() ? *count : -1;
  }

  TestDatabase test_;
};

TEST(ParseHostAndPortTest, SplitsHostAndPort) {
  struct Case {
    std::string input;
    std::string host;
    unsigned port;
  };
  const Case cases[] = {
      {"db", "db", 3306},          {"db:3307", "db", 3307},       {"", "127.0.0.1", 3306},
      {"[::1]:3307", "::1", 3307}, {"[::1]", "::1", 3306},        {":3308", "127.0.0.1", 3308},
      {"::1", "::1", 3306},        {"10.0.0.5:1", "10.0.0.5", 1},
  };
  for (const Case& c : cases) {
    DatabaseOptions options;
    Status status = parseHostAndPort(c.input, options);
    ASSERT_TRUE(status.ok()) << c.input;
    EXPECT_EQ(options.host, c.host) << c.input;
    EXPECT_EQ(options.port, c.port) << c.input;
  }
  for (std::string bad : {"db:abc", "db:", "db:70000", "[::1]x", "[::1", "db:3306x"}) {
    DatabaseOptions options;
    EXPECT_FALSE(parseHostAndPort(bad, options).ok()) << bad;
  }
}

TEST(DatabaseOpenTest, RefusedLoginGivesTheDriversError) {
  DatabaseOptions options = testing::testDatabaseOptions();
  options.password += "-wrong";
  auto db = Database::open(options);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().code, 1045);
  EXPECT_NE(db.error().message.find("Access denied"), std::string::npos);
}

TEST_F(DatabaseTest, ValuesTravelAsParametersAndComeBackAsText) {
  const std::string longText(100000, 'x');
  const std::string bytes("\x00\xff\x01'\"\\", 6);
  auto inserted = db().query(
      "INSERT INTO `items` (`id`, `name`, `data`, `at`, `day`, `ratio`) VALUES "
      "(?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)",
      {std::int64_t{1}, std::string("Motörhead ✓ '; DROP TABLE items; --"), Blob{bytes},
       std::string("2024-01-02 03:04:05.123456"), std::string("2024-01-02 03:04:05"), 0.25,
       std::int64_t{2}, longText, nullptr, std::string("2024-01-02 03:04:05"), nullptr, nullptr});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  EXPECT_EQ(inserted->affectedRows, 2u);

  auto rows =
      db().query("SELECT `id`, `name`, `data`, `at`, `day`, `ratio` FROM `items` ORDER BY `id`");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "data", "at", "day", "ratio"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  const Row& first = rows->rows[0];
  EXPECT_EQ(first[0], "1");
  EXPECT_EQ(first[1], "Motörhead ✓ '; DROP TABLE items; --");
  EXPECT_EQ(first[2], bytes);
  EXPECT_EQ(first[3], "2024-01-02 03:04:05.123456");
  EXPECT_EQ(first[4], "2024-01-02 03:04:05");
  EXPECT_EQ(first[5], "0.25");
  const Row& second = rows->rows[1];
  EXPECT_EQ(second[1], longText);
  EXPECT_EQ(second[2], std::nullopt);
  EXPECT_EQ(second[3], "2024-01-02 03:04:05.000000");
  EXPECT_EQ(second[5], std::nullopt);
  EXPECT_EQ(second.text(5), "");

  auto updated = db().query("UPDATE `items` SET `name` = ? WHERE `id` > ?",
                            {std::string("n"), std::int64_t{0}});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->affectedRows, 2u);
}

TEST_F(DatabaseTest, ErrorsCarryTheServersNumberAndText) {
  ASSERT_TRUE(db().query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{1}}).ok());
  auto duplicate = db().query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{1}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().code, kErrorDuplicateKey);
  EXPECT_EQ(duplicate.error().message, "Duplicate entry '1' for key 'PRIMARY'");

  auto syntax = db().query("SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, 1064);

  // An error raised while rows are produced, then the same statement again.
  const char* rowError = "SELECT (SELECT 1 UNION SELECT ?)";
  auto failedRow = db().query(rowError, {std::int64_t{2}});
  ASSERT_FALSE(failedRow.ok());
  EXPECT_EQ(failedRow.error().code, 1242);
  auto goodRow = db().query(rowError, {std::int64_t{1}});
  ASSERT_TRUE(goodRow.ok()) << goodRow.error().message;
  EXPECT_EQ(goodRow->rows.at(0)[0], "1");

  auto wrongCount = db().query("SELECT ?", {std::int64_t{1}, std::int64_t{2}});
  EXPECT_FALSE(wrongCount.ok());
  // A failed statement leaves its connection usable.
  EXPECT_EQ(countItems(), 1);
}

TEST_F(DatabaseTest, SessionsRunInUtc) {
  // Held transactions force distinct connections, so every new session is checked.
  std::vector<Transaction> held;
  for (int i = 0; i < 3; ++i) {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    auto zone = tx->query(
        "SELECT @@session.time_zone, TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), "
        "NOW()), @@character_set_client");
    ASSERT_TRUE(zone.ok());
    EXPECT_EQ(zone->rows[0][0], "+00:00");
    EXPECT_EQ(zone->rows[0][1], "0");
    EXPECT_EQ(zone->rows[0][2], "utf8mb4");
    held.push_back(std::move(tx).value());
  }
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{1}}).ok());
  }
  EXPECT_EQ(countItems(), 0);

  auto tx = db().begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{2}}).ok());
  EXPECT_EQ(countItems(), 0);  // not visible outside before commit
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(countItems(), 1);
  auto afterCommit = tx->query("SELECT 1");
  ASSERT_FALSE(afterCommit.ok());
  EXPECT_EQ(afterCommit.error().message, "transaction has already been committed or rolled back");

  auto other = db().begin();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{3}}).ok());
  other->rollback();
  EXPECT_EQ(countItems(), 1);
}

TEST_F(DatabaseTest, PoolStaysWithinItsLimits) {
  // Surplus idle connections closed at once, so the idle limit holds right after the burst.
  auto pool = openPool(std::chrono::milliseconds(0));
  auto db = [&]() -> Database& { return *pool; };
  std::atomic<bool> running{true};
  std::atomic<size_t> mostOpen{0};
  std::thread monitor([&] {
    while (running) {
      size_t open = db().openConnections();
      size_t seen = mostOpen.load();
      while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> borrowers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 40; ++i) {
    borrowers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        if (!db().query("SELECT SLEEP(0.05)").ok()) ++failures;
      }
    });
  }
  for (auto& borrower : borrowers) borrower.join();
  running = false;
  monitor.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(mostOpen.load(), 25u);
  EXPECT_LE(db().idleConnections(), 10u);
  EXPECT_EQ(db().openConnections(), db().idleConnections());
}

TEST_F(DatabaseTest, BorrowerWaitsWhileEveryConnectionIsBusy) {
  auto pool = openPool(std::chrono::milliseconds(0));
  auto db = [&]() -> Database& { return *pool; };
  std::vector<Transaction> held;
  for (int i = 0; i < 25; ++i) {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    held.push_back(std::move(tx).value());
  }
  EXPECT_EQ(db().openConnections(), 25u);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(db().query("SELECT 1").ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_EQ(db().openConnections(), 25u);
  held.front().rollback();
  waiter.join();
  EXPECT_TRUE(done);
  held.clear();
  EXPECT_EQ(db().openConnections(), 10u);
  EXPECT_EQ(db().idleConnections(), 10u);
}

// A database user allowed `limit` sessions at once, on the test's database, for as long as
// the object lives: the server refuses it more (ER_TOO_MANY_USER_CONNECTIONS), as it refuses
// everyone past max_connections.
class LimitedUser {
 public:
  LimitedUser(const TestDatabase& test, int limit)
      : admin_(Database::open(testing::testDatabaseOptions()).value()), options_(test.options()) {
    options_.user = testing::uniqueName("limited");
    options_.password = "limited-password";
    EXPECT_TRUE(admin_
                    ->execScript(fmt::format(
                        "CREATE USER '{0}'@'127.0.0.1' IDENTIFIED BY '{1}' WITH "
                        "MAX_USER_CONNECTIONS {2}; GRANT ALL ON `{3}`.* TO '{0}'@'127.0.0.1'",
                        options_.user, options_.password, limit, test.name()))
                    .ok());
  }
  LimitedUser(const LimitedUser&) = delete;
  LimitedUser& operator=(const LimitedUser&) = delete;
  ~LimitedUser() {
    (void)admin_->execScript(fmt::format("DROP USER '{}'@'127.0.0.1'", options_.user));
  }

  // A pool of the usual size for this user, whose borrows wait `refusedWait` at most.
  std::unique_ptr<Database> pool(std::chrono::milliseconds refusedWait) const {
    DatabaseOptions options = options_;
    options.refusedWait = refusedWait;
    auto pool = Database::open(options);
    EXPECT_TRUE(pool.ok()) << pool.error().message;
    return pool.ok() ? std::move(pool).value() : nullptr;
  }

 private:
  std::unique_ptr<Database> admin_;
  DatabaseOptions options_;
};

// The pool is larger than what the server allows: it serves everyone with the sessions it
// has, rather than handing the server's refusal to a borrower.
TEST_F(DatabaseTest, PoolAboveTheServersLimitWaitsForAConnectionGivenBack) {
  LimitedUser user(test_, 3);
  auto pool = user.pool(std::chrono::milliseconds(5000));
  ASSERT_NE(pool, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> borrowers;
  for (int i = 0; i < 30; ++i) {
    borrowers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        auto slept = pool->query("SELECT SLEEP(0.02)");
        if (!slept) {
          ++failures;
          ADD_FAILURE() << slept.error().message;
        }
      }
    });
  }
  for (auto& borrower : borrowers) borrower.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(pool->refusedOpens(), 0u);
  EXPECT_LE(pool->openConnections(), 3u);
}

TEST_F(DatabaseTest, WaitForARefusedSessionIsBounded) {
  LimitedUser user(test_, 2);
  const auto bound = std::chrono::milliseconds(300);
  auto pool = user.pool(bound);
  ASSERT_NE(pool, nullptr);
  std::vector<Transaction> held;
  for (int i = 0; i < 2; ++i) held.push_back(pool->begin().value());

  const auto start = std::chrono::steady_clock::now();
  auto refused = pool->query("SELECT 1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kTooManyConnections);
  EXPECT_GE(std::chrono::steady_clock::now() - start, bound);

  // A borrower that waits is served by the first connection given back.
  std::thread waiter([&] {
    auto served = pool->query("SELECT 1");
    EXPECT_TRUE(served.ok()) << served.error().message;
  });
  std::this_thread::sleep_for(bound / 3);
  held.pop_back();
  waiter.join();
  EXPECT_LE(pool->openConnections(), 2u);
}

// Under a load that swings, the connections above the idle limit stay open between swings
// and are closed only once unused for the surplus idle time.
TEST_F(DatabaseTest, SurplusIdleConnectionsCloseOnlyAfterTheSurplusIdleTime) {
  auto pool = openPool(std::chrono::milliseconds(1000));
  for (int swing = 0; swing < 3; ++swing) {
    std::vector<Transaction> held;
    for (int i = 0; i < 25; ++i) held.push_back(pool->begin().value());
    held.clear();
    EXPECT_EQ(pool->idleConnections(), 25u) << swing;
  }
  ASSERT_TRUE(pool->query("SELECT 1").ok());
  EXPECT_EQ(pool->openConnections(), 25u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(pool->query("SELECT 1").ok());
  EXPECT_EQ(pool->openConnections(), 10u);
  EXPECT_EQ(pool->idleConnections(), 10u);
}

// Kills every session of the test user except the killer's own and waits until the server
// has closed them all.
void killSessionsOf(const DatabaseOptions& options, const std::string& database) {
  auto killer = Database::open(testing::testDatabaseOptions());
  ASSERT_TRUE(killer.ok());
  auto session = (*killer)->session();
  ASSERT_TRUE(session.ok());
  const std::string find =
      "SELECT `ID` FROM information_schema.PROCESSLIST WHERE `USER` = ? AND `DB` = ? AND "
      "`ID` <> CONNECTION_ID()";
  auto ids = session->query(find, {options.user, database});
  ASSERT_TRUE(ids.ok());
  ASSERT_FALSE(ids->rows.empty());
  for (const Row& row : ids->rows) {
    ASSERT_TRUE(session->query("KILL ?", {std::stoll(row.text(0))}).ok());
  }
  for (int i = 0; i < 200; ++i) {
    auto left = session->query(find, {options.user, database});
    ASSERT_TRUE(left.ok());
    if (left->rows.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "killed sessions did not go away";
}

TEST_F(DatabaseTest, RecoversWhenTheServerDropsItsConnections) {
  {
    std::vector<Transaction> held;
    for (int i = 0; i < 4; ++i) held.push_back(db().begin().value());
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    held.push_back(std::move(tx).value());
  }
  ASSERT_EQ(db().idleConnections(), 5u);
  // A cached prepared statement on each pooled connection.
  ASSERT_EQ(countItems(), 0);

  auto tx = db().begin();
  ASSERT_TRUE(tx.ok());
  killSessionsOf(test_.options(), test_.name());

  auto inTransaction = tx->query("SELECT 1");
  ASSERT_FALSE(inTransaction.ok());
  EXPECT_EQ(tx->query("SELECT 1").error().message,
            "transaction has already been committed or rolled back");

  EXPECT_EQ(countItems(), 0);
  auto afterKill = db().query("INSERT INTO `items` (`id`) VALUES (?)", {std::int64_t{1}});
  ASSERT_TRUE(afterKill.ok()) << afterKill.error().message;
  auto next = db().begin();
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_TRUE(next->commit().ok());
  EXPECT_LE(db().openConnections(), 2u);
}

TEST_F(DatabaseTest, ScriptsRunSeveralStatements) {
  ASSERT_TRUE(db().execScript("INSERT INTO `items` (`id`) VALUES (1); SELECT 1;\n"
                              "INSERT INTO `items` (`id`) VALUES (2);\n")
                  .ok());
  EXPECT_EQ(countItems(), 2);
  Status failed = db().execScript(
      "INSERT INTO `items` (`id`) VALUES (3); INSERT INTO `items` "
      "(`id`) VALUES (1); INSERT INTO `items` (`id`) VALUES (4)");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, kErrorDuplicateKey);
  EXPECT_EQ(countItems(), 3);
  // Outside scripts a text never holds a second statement.
  EXPECT_FALSE(db().query("SELECT 1; SELECT 2").ok());
  auto session = db().session();
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session->query("SELECT 1; SELECT 2").ok());
}

TEST_F(DatabaseTest, GetDbCountAcceptsOnlyOneInteger) {
  ASSERT_TRUE(db().query("INSERT INTO `items` (`id`) VALUES (1), (2), (3)").ok());
  auto count = getDbCount(db(), "SELECT COUNT(*) FROM `items` WHERE `id` > ?",
                          std::vector<SqlParam>{std::int64_t{1}});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
  for (std::string query :
       {"SELECT `id` FROM `items` WHERE `id` > 10", "SELECT 'abc'", "SELECT NULL", "SELECT 1.5",
        "SELECT * FROM `missing`", "SELEC 1", "SELECT ''"}) {
    auto failed = getDbCount(db(), query);
    ASSERT_FALSE(failed.ok()) << query;
    EXPECT_EQ(failed.error().message, "Error fetching data") << query;
  }
}

// Slow readers fill the reads' share or slow writers the whole pool; the next borrower is
// either served at once or refused within the borrow time-out, never queued behind them.
TEST_F(DatabaseTest, BorrowsWaitBoundedAndReadsLeaveTheWritesTheirReserve) {
  using std::chrono::milliseconds;
  const milliseconds bound(250);
  struct Case {
    const char* what;
    int slowReads;
    int slowWrites;
    BorrowClass next;
    bool served;
  } cases[] = {
      {"reads fill their share: a read waits", 3, 0, BorrowClass::kRead, false},
      {"reads fill their share: a write is served", 3, 0, BorrowClass::kWrite, true},
      {"writes fill the pool: a read waits", 0, 4, BorrowClass::kRead, false},
      {"writes fill the pool: a write waits", 0, 4, BorrowClass::kWrite, false},
      {"a write holds the reserve: a read is served", 0, 1, BorrowClass::kRead, true},
  };
  for (const Case& c : cases) {
    DatabaseOptions options = test_.options();
    options.maxOpen = 4;
    options.writeReserve = 1;
    options.borrowTimeout = bound;
    auto pool = Database::open(options).value();
    std::vector<std::thread> slow;
    auto startSlow = [&](BorrowClass borrowClass) {
      slow.emplace_back([&pool, borrowClass] {
        BorrowScope scope(borrowClass);
        EXPECT_TRUE(pool->query("SELECT SLEEP(1.5)").ok());
      });
    };
    for (int i = 0; i < c.slowReads; ++i) startSlow(BorrowClass::kRead);
    for (int i = 0; i < c.slowWrites; ++i) startSlow(BorrowClass::kWrite);
    const size_t slowCount = static_cast<size_t>(c.slowReads + c.slowWrites);
    while (pool->openConnections() - pool->idleConnections() < slowCount) {
      std::this_thread::sleep_for(milliseconds(5));
    }

    BorrowScope scope(c.next);
    const auto start = std::chrono::steady_clock::now();
    auto answer = pool->query("SELECT 1");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.ok(), c.served) << c.what;
    EXPECT_EQ(scope.poolRefused(), !c.served) << c.what;
    EXPECT_EQ(pool->borrowTimeouts(), c.served ? 0u : 1u) << c.what;
    if (c.served) {
      EXPECT_LT(took, bound) << c.what;
    } else {
      EXPECT_EQ(answer.error().kind, ErrorKind::kPoolTimedOut) << c.what;
      EXPECT_GE(took, bound) << c.what;
      EXPECT_LT(took, milliseconds(1000)) << c.what;
    }
    EXPECT_EQ(pool->readsInUse(), static_cast<size_t>(c.slowReads)) << c.what;
    for (auto& thread : slow) thread.join();
    EXPECT_EQ(pool->readsInUse(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace tunelark::store
