// The runner keeps its whole run on one session, under a lock that every process on the
// database (on every node of a cluster) respects, so the bookkeeping writes never
// interleave with another runner's. The schema changes run as plain DDL: Galera runs each
// in total order on all nodes (its default method), and a file that fails leaves the
// version dirty, which every process then refuses to start on.
#include "store/migrations.h"

#include "store/cluster_lock.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace tunelark::store {
namespace {

constexpr int kLockWaitSeconds = 60;
constexpr int kErrorUnknownVariable = 1193;

struct MigrationFile {
  std::string name;
  std::string sql;
};

using Stage = MigrationError::Stage;

// `sql` without the comments and blanks after its last statement. The server answers "Query
// was empty" for a text that ends in a comment, and stops there; cut off, a file's trailing
// comment is no statement, and an empty one anywhere else is an error like any other.
// Strings and quoted names are skipped whole; MariaDB's executable comments (`/*! ... */`,
// `/*M! ... */`) are statements.
std::string_view withoutTrailingComments(std::string_view sql) {
  size_t end = 0;  // one past the last character of a statement
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const bool dashes =
        c == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
        (i + 2 == sql.size() || std::isspace(static_cast<unsigned char>(sql[i + 2])));
    if (dashes || c == '#') {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*' &&
               !sql.substr(i + 2).starts_with("!") && !sql.substr(i + 2).starts_with("M!")) {
      size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += (sql[j] == '\\' && c != '`') ? 2 : 1;
      i = std::min(j + 1, sql.size());
      end = i;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) end = i + 1;
      ++i;
    }
  }
  return sql.substr(0, end);
}

// The outcome keeps its default kNoChange, even when earlier files of the same run were applied,
// so a caller has to look at `error` before `outcome`.
MigrationReport failure(Stage stage, std::string cause) {
  MigrationReport report;
  report.error = MigrationError{stage, std::move(cause)};
  return report;
}

// The "up" files of `folder` by version, or the cause why they cannot be read.
Result<std::map<std::int64_t, MigrationFile>> readFolder(const std::string& folder) {
  static const RE2 pattern(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::map<std::int64_t, MigrationFile> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return Error{fmt::format("open {}: {}", folder, error.message())};
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string versionText, title, direction, extension;
    // Names outside the pattern are passed over without an error, so a README may lie in the
    // folder.
    if (!RE2::FullMatch(name, pattern, &versionText, &title, &direction, &extension)) continue;
    // Skipped before the version is looked up, so the "down" file of a version does not count as a
    // duplicate of its "up" file.
    if (direction != "up") continue;
    std::int64_t version = 0;
    auto [end, parseError] =
        std::from_chars(versionText.data(), versionText.data() + versionText.size(), version);
    // The pattern admits digits only, so what fails here is a number too large for 64 bits.
    if (parseError != std::errc() || end != versionText.data() + versionText.size()) {
      return Error{fmt::format("invalid version in migration file name {}", name)};
    }
    // Versions are compared as numbers, not as text: "0001_a.up.sql" and "1_b.up.sql" both give 1
    // and are refused together.
    if (auto seen = files.find(version); seen != files.end()) {
      return Error{fmt::format("duplicate migration version {}: {} and {}", version,
                               seen->second.name, name)};
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Tests the file stream and not `text`: inserting an empty file sets the fail bit on `text`
    // alone, so an empty file is kept with empty SQL, while one that cannot be opened is an error.
    if (!in) return Error{fmt::format("read {}: cannot read the file", entry.path().string())};
    files.emplace(version, MigrationFile{name, text.str()});
  }
  if (error) return Error{fmt::format("read {}: {}", folder, error.message())};
  return files;
}

// Replaces the whole table content in one transaction, so the table holds a single row and another
// session does not see it empty between the DELETE and the INSERT. Both values are formatted into
// the text because execScript takes no parameters; they are integers and need no quoting.
Status setVersion(Session& session, std::int64_t version, bool dirty) {
  Status status = session.execScript(
      fmt::format("START TRANSACTION; DELETE FROM `schema_migrations`; INSERT INTO "
                  "`schema_migrations` (`version`, `dirty`) VALUES ({}, {}); COMMIT",
                  version, dirty ? 1 : 0));
  // A script that stops midway leaves its transaction open on the session, which later goes back
  // to the pool. The rollback's own result is dropped so that the first error is the one reported.
  if (!status.ok()) (void)session.query("ROLLBACK");
  return status;
}

}  // namespace

MigrationReport applyMigrations(Database& db, const std::string& folder) {
  auto session = db.session();
  if (!session.ok()) return failure(Stage::kAttach, session.error().message);

  auto current = session->query("SELECT DATABASE()");
  if (!current.ok()) return failure(Stage::kAttach, current.error().message);
  if (current->rows.empty() || !current->rows[0][0].has_value()) {
    return failure(Stage::kAttach, "no database name");
  }
  auto created = session->query(
      "CREATE TABLE IF NOT EXISTS `schema_migrations` (`version` BIGINT NOT NULL PRIMARY KEY, "
      "`dirty` BOOLEAN NOT NULL) ENGINE=InnoDB");
  if (!created.ok()) return failure(Stage::kAttach, created.error().message);

  auto files = readFolder(folder);
  if (!files.ok()) return failure(Stage::kSource, files.error().message);

  if (Status lockTable = createClusterLockTable(*session); !lockTable.ok()) {
    return failure(Stage::kAttach, lockTable.error().message);
  }
  // On Galera a read may run ahead of the writes its node has yet to apply; waiting for
  // them makes the version read below the one the last lock holder wrote. Elsewhere the
  // variable is unknown, and reads are causal anyway.
  if (auto causal = session->query("SET SESSION wsrep_sync_wait = 1");
      !causal.ok() && causal.error().code != kErrorUnknownVariable) {
    return failure(Stage::kAttach, causal.error().message);
  }
  ClusterLock lock(db, "schema_migrations", instanceName());
  if (Status locked = lock.acquire(std::chrono::seconds(kLockWaitSeconds)); !locked.ok()) {
    return failure(Stage::kRun, locked.error().message);
  }

  auto recorded = session->query("SELECT `version`, `dirty` FROM `schema_migrations` LIMIT 1");
  if (!recorded.ok()) return failure(Stage::kRun, recorded.error().message);
  std::optional<std::int64_t> version;
  if (!recorded->rows.empty()) {
    const Row& row = recorded->rows[0];
    std::int64_t value = 0;
    std::string text = row.text(0);
    std::from_chars(text.data(), text.data() + text.size(), value);
    version = value;
    if (row.text(1) != "0") {
      return failure(Stage::kRun,
                     fmt::format("Dirty database version {}. Fix and force version.", value));
    }
    // A schema newer than every file this program knows means the program is older than
    // the database; running on would read tables it does not understand.
    if (value >= 0 && !files->contains(value)) {
      return failure(Stage::kRun, fmt::format("no migration found for version {}", value));
    }
  }

  MigrationReport report;
  for (const auto& [fileVersion, file] : *files) {
    if (version && fileVersion <= *version) continue;
    if (Status marked = setVersion(*session, fileVersion, true); !marked.ok()) {
      return failure(Stage::kRun, marked.error().message);
    }
    // A file holding only comments is a valid, empty migration.
    const std::string_view statements = withoutTrailingComments(file.sql);
    size_t failed = 0;
    Status ran = statements.empty() ? Status{} : session->execScript(statements, &failed);
    if (!ran.ok()) {
      return failure(Stage::kRun, fmt::format("migration failed in {}, statement {}: {}", file.name,
                                              failed, ran.error().message));
    }
    if (Status clean = setVersion(*session, fileVersion, false); !clean.ok()) {
      return failure(Stage::kRun, clean.error().message);
    }
    report.outcome = MigrationOutcome::kApplied;
  }
  return report;
}

}  // namespace tunelark::store
