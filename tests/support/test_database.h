// Throwaway databases and cache settings for tests that talk to the real MariaDB and Redis
// named by the TEST_MYSQL_* and TEST_REDIS_* environment variables. Every name handed out is
// unique per process and call, so test binaries may run in parallel against one server.
// A TestDatabase is owned by one test; the helper functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/cache.h"
#include "store/database.h"

namespace tunelark::testing {

// Connection settings from TEST_MYSQL_HOST, TEST_MYSQL_PORT, TEST_MYSQL_USER and
// TEST_MYSQL_PASS (defaults 127.0.0.1, 3306, root, empty), selecting `database`.
store::DatabaseOptions testDatabaseOptions(std::string database = "");

// A name made of `stem`, the process id, a counter and random letters: "t_1234_7_qkzw".
// Only letters, digits and underscores, so it is safe as a database name or key prefix.
std::string uniqueName(std::string_view stem);

// A fresh database with a unique name, created on construction (with the repository's
// migrations applied unless `migrate` is false) and dropped on destruction. Construction
// failures fail the test that made it (ADD_FAILURE) and leave db() unusable. With
// `sessionTime`, every session of db() reads that clock's time as NOW() (store's
// DatabaseOptions::sessionTime), so that the database agrees with the test's clock.
class TestDatabase {
 public:
  explicit TestDatabase(bool migrate = true, WallClock sessionTime = {});
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  store::Database& db() { return *db_; }
  const std::string& name() const { return name_; }
  const store::DatabaseOptions& options() const { return options_; }

 private:
  std::string name_;
  store::DatabaseOptions options_;
  std::unique_ptr<store::Database> db_;
};

// Cache settings from TEST_REDIS_HOST and TEST_REDIS_PORT (defaults 127.0.0.1, 6379), with
// `prefix`, or a unique prefix ending in ":" when it is empty.
store::CacheOptions testCacheOptions(std::string prefix = "");

}  // namespace tunelark::testing
