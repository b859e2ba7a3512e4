#include "store/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_database.h"

namespace tunelark::store {
namespace {

using Stage = MigrationError::Stage;
using testing::TestDatabase;

// A migrations folder of the test's own, removed afterwards.
class MigrationFolder {
 public:
  MigrationFolder()
      : path_(std::filesystem::temp_directory_path() / testing::uniqueName("migrations")) {
    std::filesystem::create_directories(path_);
  }
  ~MigrationFolder() { std::filesystem::remove_all(path_); }

  void write(const std::string& name, const std::string& sql) {
    std::ofstream(path_ / name) << sql;
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string recordedVersion(Database& db) {
  auto row = db.query("SELECT CONCAT(`version`, '/', `dirty`) FROM `schema_migrations`");
  return row.ok() && row->rows.size() == 1 ? row->rows[0].text(0) : "?";
}

std::int64_t count(Database& db, const std::string& query) {
  auto value = getDbCount(db, query);
  return value.ok() ? *value : -1;
}

TEST(MigrationsTest, RepositoryMigrationsApplyOnceThenReportNoChange) {
  TestDatabase test(false);
  MigrationReport first = applyMigrations(test.db(), TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_FALSE(first.error) << first.error->cause;
  EXPECT_EQ(first.outcome, MigrationOutcome::kApplied);
  long newest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TUNELARK_SOURCE_DIR "/migrations")) {
    newest = std::max(newest, std::stol(entry.path().filename().string()));
  }
  EXPECT_EQ(recordedVersion(test.db()), std::to_string(newest) + "/0");
  MigrationReport second = applyMigrations(test.db(), TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_FALSE(second.error) << second.error->cause;
  EXPECT_EQ(second.outcome, MigrationOutcome::kNoChange);
}

TEST(MigrationsTest, AppliesOnlyTheNewFilesInVersionOrder) {
  TestDatabase test(false);
  MigrationFolder folder;
  folder.write("1_create.up.sql", "CREATE TABLE `log` (`n` INT);\nINSERT INTO `log` VALUES (1);");
  folder.write("1_create.down.sql", "DROP TABLE `log`;");
  folder.write("README.md", "not a migration");
  ASSERT_EQ(applyMigrations(test.db(), folder.path()).outcome, MigrationOutcome::kApplied);

  folder.write("10_ten.up.sql", "INSERT INTO `log` VALUES (10);");
  folder.write("2_two.up.sql", "INSERT INTO `log` VALUES (2);");
  folder.write("3_comment_only.up.sql", "-- nothing to do yet\n");
  MigrationReport report = applyMigrations(test.db(), folder.path());
  ASSERT_FALSE(report.error) << report.error->cause;
  EXPECT_EQ(report.outcome, MigrationOutcome::kApplied);
  auto rows = test.db().query("SELECT GROUP_CONCAT(`n` ORDER BY `n`) FROM `log`");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0].text(0), "1,2,10");
  EXPECT_EQ(recordedVersion(test.db()), "10/0");
}

TEST(MigrationsTest, FailedMigrationLeavesTheDatabaseDirtyAndLaterRunsRefuse) {
  TestDatabase test(false);
  MigrationFolder folder;
  folder.write("1_ok.up.sql", "CREATE TABLE `a` (`n` INT);");
  folder.write("2_broken.up.sql", "INSERT INTO `a` VALUES (1); INSERT INTO `missing` VALUES (1);");
  MigrationReport failed = applyMigrations(test.db(), folder.path());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->stage, Stage::kRun);
  EXPECT_NE(failed.error->cause.find("missing"), std::string::npos) << failed.error->cause;
  EXPECT_EQ(recordedVersion(test.db()), "2/1");

  folder.write("2_broken.up.sql", "INSERT INTO `a` VALUES (1);");
  MigrationReport refused = applyMigrations(test.db(), folder.path());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->stage, Stage::kRun);
  EXPECT_EQ(refused.error->cause, "Dirty database version 2. Fix and force version.");
}

// A file's trailing comment is no statement; an empty statement anywhere else fails the
// migration, as any failing statement does, with the file and the statement named, and the
// statements after it never run.
TEST(MigrationsTest, OnlyATrailingCommentMayBeAnEmptyStatement) {
  struct Case {
    const char* sql;
    const char* failure;  // empty: applied, and every INSERT ran
    const char* rows;
  } cases[] = {
      {"INSERT INTO `t` VALUES (1); INSERT INTO `t` VALUES (2);", "", "1,2"},
      {"INSERT INTO `t` VALUES (1);\n-- done\n", "", "1"},
      {"INSERT INTO `t` VALUES (1); /* done */ # really\n\n", "", "1"},
      {"INSERT INTO `t` VALUES ('-- not a comment;');\n-- done", "", "-- not a comment;"},
      {"-- nothing yet\n/* at all */", "", ""},
      {"INSERT INTO `t` VALUES (1); /*!999999 SELECT 1 */; INSERT INTO `t` VALUES (2);",
       "migration failed in 1_m.up.sql, statement 2: ", "1"},
      {"INSERT INTO `t` VALUES (1);\n-- a gap\n;\nINSERT INTO `t` VALUES (2);",
       "migration failed in 1_m.up.sql, statement 2: ", "1"},
      {"INSERT INTO `t` VALUES (1); INSERT INTO `missing` VALUES (2); INSERT INTO `t` VALUES (3);",
       "migration failed in 1_m.up.sql, statement 2: Table", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TestDatabase test(false);
    ASSERT_TRUE(test.db().query("CREATE TABLE `t` (`n` VARCHAR(32))").ok());
    MigrationFolder folder;
    folder.write("1_m.up.sql", c.sql);
    MigrationReport report = applyMigrations(test.db(), folder.path());
    if (*c.failure == '\0') {
      EXPECT_FALSE(report.error) << report.error->cause;
      EXPECT_EQ(recordedVersion(test.db()), "1/0");
    } else {
      ASSERT_TRUE(report.error);
      EXPECT_EQ(report.error->cause.substr(0, std::string(c.failure).size()), c.failure);
      EXPECT_EQ(recordedVersion(test.db()), "1/1");
    }
    auto rows = test.db().query("SELECT IFNULL(GROUP_CONCAT(`n` ORDER BY `n`), '') FROM `t`");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows[0].text(0), c.rows);
  }
}

TEST(MigrationsTest, UnusableSourcesAndDatabasesAreReportedByStage) {
  TestDatabase test(false);
  MigrationReport missing = applyMigrations(test.db(), "/nonexistent/migrations");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->stage, Stage::kSource);

  MigrationFolder duplicates;
  duplicates.write("1_a.up.sql", "SELECT 1;");
  duplicates.write("01_b.up.sql", "SELECT 1;");
  MigrationReport duplicated = applyMigrations(test.db(), duplicates.path());
  ASSERT_TRUE(duplicated.error);
  EXPECT_EQ(duplicated.error->stage, Stage::kSource);

  auto noDatabase = Database::open(testing::testDatabaseOptions());
  ASSERT_TRUE(noDatabase.ok());
  MigrationReport detached = applyMigrations(**noDatabase, TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_TRUE(detached.error);
  EXPECT_EQ(detached.error->stage, Stage::kAttach);
}

TEST(MigrationsTest, ConcurrentRunnersApplyEachMigrationOnce) {
  TestDatabase test(false);
  MigrationFolder folder;
  // The pause keeps the first runner inside its migration while the second one arrives.
  folder.write("1_once.up.sql",
               "CREATE TABLE `runs` (`n` INT); DO SLEEP(0.3); INSERT INTO `runs` VALUES (1);");
  auto other = Database::open(test.options());
  ASSERT_TRUE(other.ok());
  MigrationReport reports[2];
  std::thread first([&] { reports[0] = applyMigrations(test.db(), folder.path()); });
  std::thread second([&] { reports[1] = applyMigrations(**other, folder.path()); });
  first.join();
  second.join();
  for (const MigrationReport& report : reports) {
    ASSERT_FALSE(report.error) << report.error->cause;
  }
  EXPECT_NE(reports[0].outcome, reports[1].outcome);
  EXPECT_EQ(count(test.db(), "SELECT COUNT(*) FROM `runs`"), 1);
  EXPECT_EQ(recordedVersion(test.db()), "1/0");
}

}  // namespace
}  // namespace tunelark::store
