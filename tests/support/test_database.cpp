#include "support/test_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "store/migrations.h"

namespace tunelark::testing {
namespace {

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

unsigned envPort(const char* name, unsigned fallback) {
  std::string text = env(name, "");
  if (text.empty()) return fallback;
  return static_cast<unsigned>(std::stoul(text));
}

// Runs one administrative statement on a short-lived pool without a selected database.
Status adminStatement(const std::string& sql) {
  store::DatabaseOptions options = testDatabaseOptions();
  options.maxOpen = 1;
  auto admin = store::Database::open(options);
  if (!admin.ok()) return admin.error();
  auto result = (*admin)->query(sql);
  if (!result.ok()) return result.error();
  return {};
}

}  // namespace

store::DatabaseOptions testDatabaseOptions(std::string database) {
  store::DatabaseOptions options;
  options.host = env("TEST_MYSQL_HOST", "127.0.0.1");
  options.port = envPort("TEST_MYSQL_PORT", 3306);
  options.user = env("TEST_MYSQL_USER", "root");
  options.password = env("TEST_MYSQL_PASS", "");
  options.database = std::move(database);
  return options;
}

std::string uniqueName(std::string_view stem) {
  static std::atomic<unsigned> counter{0};
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += letters[pick(random)];
  return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
         "_" + suffix;
}

TestDatabase::TestDatabase(bool migrate, WallClock sessionTime) : name_(uniqueName("t")) {
  options_ = testDatabaseOptions(name_);
  options_.sessionTime = std::move(sessionTime);
  Status created = adminStatement("CREATE DATABASE `" + name_ +
                                  "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!created.ok()) {
    ADD_FAILURE() << "cannot create test database " << name_ << ": " << created.error().message;
    return;
  }
  auto db = store::Database::open(options_);
  if (!db.ok()) {
    ADD_FAILURE() << "cannot open test database " << name_ << ": " << db.error().message;
    return;
  }
  db_ = std::move(db).value();
  if (migrate) {
    store::MigrationReport report = store::applyMigrations(*db_, TUNELARK_SOURCE_DIR "/migrations");
    if (report.error) {
      ADD_FAILURE() << "migrations failed on " << name_ << ": " << report.error->cause;
    }
  }
}

TestDatabase::~TestDatabase() {
  if (db_) db_->close();
  db_.reset();
  Status dropped = adminStatement("DROP DATABASE IF EXISTS `" + name_ + "`");
  if (!dropped.ok()) {
    ADD_FAILURE() << "cannot drop test database " << name_ << ": " << dropped.error().message;
  }
}

store::CacheOptions testCacheOptions(std::string prefix) {
  store::CacheOptions options;
  options.host = env("TEST_REDIS_HOST", "127.0.0.1");
  options.port = env("TEST_REDIS_PORT", "6379");
  options.prefix = prefix.empty() ? uniqueName("test") + ":" : std::move(prefix);
  return options;
}

}  // namespace tunelark::testing
