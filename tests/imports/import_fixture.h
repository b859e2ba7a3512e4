// Shared set-up of the import tests: a fresh migrated database, accounts made directly in
// `users`, the fixtures' paths, and the import run with its report as JSON.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "imports/history_export.h"
#include "imports/import_job.h"
#include "support/test_database.h"

namespace tunelark::imports {

// Gives the import tests their common steps: find a fixture file under the source tree, make an
// account, run an import and read back its result. A test usually makes an account first, passes
// the returned UUID to `run`, then checks the JSON and counts rows. The static helpers take a
// database of the caller's choice, while the member overloads use the one the fixture owns.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(TUNELARK_SOURCE_DIR) / "tests/imports/fixtures" / name;
}

// GoogleTest builds a new object of this class for each test, so rows do not carry over from one
// test to the next.
class ImportTest : public ::testing::Test {
 public:
  // An active account with a time-based UUID, as registration makes it.
  static std::string makeAccount(store::Database& db, const std::string& username,
                                 const std::string& timezone = "Etc/UTC") {
    // The token is the name padded with 't' to 32 characters: "alice" gets 27 of them. A name
    // longer than 32 would make the unsigned subtraction wrap around.
    auto inserted = db.query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`, `timezone`) VALUES "
        "(UUID_TO_BIN(UUID(), true), ?, '', ?, ?)",
        {username, username + std::string(32 - username.size(), 't'), timezone});
    EXPECT_TRUE(inserted.ok()) << (inserted.ok() ? "" : inserted.error().message);
    // The flag must be the same `true` as in the insert, or the UUID's time fields come back in
    // the wrong places.
    auto read =
        db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {username});
    return read.ok() && !read->rows.empty() ? read->rows[0].text(0) : "";
  }

 protected:
  store::Database& db() { return database_.db(); }

  std::string makeAccount(const std::string& username, const std::string& timezone = "Etc/UTC") {
    return makeAccount(db(), username, timezone);
  }

  // The report as JSON, or {"error": text} when the import failed.
  static boost::json::value run(store::Database& db, const std::string& user, Format format,
                                bool dryRun, const std::vector<std::filesystem::path>& files,
                                std::function<bool()> stop = nullptr,
                                size_t perTransaction = kImportListensPerTransaction) {
    ImportOptions options{user, format, dryRun, std::move(stop), perTransaction};
    auto report = runImport(db, options, files, nullptr);
    // Failure becomes a value too, so a test can compare either outcome with one EXPECT_EQ.
    if (!report) return boost::json::object{{"error", report.error().message}};
    return reportJson(*report);
  }
  boost::json::value run(const std::string& user, Format format, bool dryRun,
                         const std::vector<std::filesystem::path>& files) {
    return run(db(), user, format, dryRun, files);
  }

  static std::string exported(store::Database& db, const std::string& user) {
    std::string text;
    // The chunks are joined in the order they arrive.
    Status done = exportHistory(db, user, [&text](std::string_view chunk) {
      text += chunk;
      return true;
    });
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
    return text;
  }

  std::int64_t count(const std::string& table) {
    // The name goes into the SQL as it is, so pass a plain table name.
    auto counted = store::getDbCount(db(), "SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_TRUE(counted.ok()) << table;
    return counted.ok() ? *counted : -1;
  }

  testing::TestDatabase database_;
};

}  // namespace tunelark::imports
