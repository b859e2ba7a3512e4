// The runner keeps its whole run on one session: the named lock belongs to the session
// that took it, and the bookkeeping writes must not interleave with another runner's.
#include "store/migrations.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace tunelark::store {
namespace {

// A process that finds another one migrating waits this long in GET_LOCK; after that
// applyMigrations gives up with Stage::kRun.
constexpr int kLockWaitSeconds = 60;

struct MigrationFile {
  std::string name;
  std::string sql;
};

using Stage = MigrationError::Stage;

// The outcome keeps its default kNoChange, even when earlier files of the same run were applied,
// so a caller has to look at `error` before `outcome`.
MigrationReport failure(Stage stage, std::string cause) {
  MigrationReport report;
  report.error = MigrationError{stage, std::move(cause)};
  return report;
}

// FNV-1a: the lock name must be the same in every build of the program, which rules out
// std::hash.
std::uint64_t stableHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // The unsigned char matters: a signed one would sign-extend bytes above 127 and give another
  // hash, hence another lock name, on platforms where char is signed.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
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

// Holds the named lock for its lifetime. The server frees the lock by itself if the session
// dies first.
class NamedLock {
 public:
  NamedLock(Session& session, std::string name) : session_(session), name_(std::move(name)) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock() {
    if (held_) (void)session_.query("SELECT RELEASE_LOCK(?)", {name_});
  }

  Status acquire() {
    auto result = session_.query("SELECT GET_LOCK(?, ?)",
                                 {name_, static_cast<std::int64_t>(kLockWaitSeconds)});
    if (!result.ok()) return Error{fmt::format("can't acquire lock: {}", result.error().message)};
    // GET_LOCK answers 1 when the lock is taken, 0 on time-out and NULL on an error; NULL reads as
    // the empty text, so both of the latter are refused here.
    if (result->rows.empty() || result->rows[0].text(0) != "1") {
      return Error{fmt::format("can't acquire lock {} within {} seconds", name_, kLockWaitSeconds)};
    }
    // Set only after success, so that the destructor does not release a lock this session never
    // got.
    held_ = true;
    return {};
  }

 private:
  Session& session_;
  std::string name_;
  bool held_ = false;
};

}  // namespace

// Files are read and checked as a whole before the lock is taken, so a bad file name stops the run
// before any migration. The recorded version is read only under the lock: a process that waited
// for another runner then sees what that one applied and skips it.
MigrationReport applyMigrations(Database& db, const std::string& folder) {
  auto session = db.session();
  if (!session.ok()) return failure(Stage::kAttach, session.error().message);

  auto current = session->query("SELECT DATABASE()");
  if (!current.ok()) return failure(Stage::kAttach, current.error().message);
  if (current->rows.empty() || !current->rows[0][0].has_value()) {
    return failure(Stage::kAttach, "no database name");
  }
  const std::string databaseName = *current->rows[0][0];
  // Runs before the lock, where IF NOT EXISTS lets a second runner pass. InnoDB is needed because
  // setVersion relies on a transaction.
  auto created = session->query(
      "CREATE TABLE IF NOT EXISTS `schema_migrations` (`version` BIGINT NOT NULL PRIMARY KEY, "
      "`dirty` BOOLEAN NOT NULL) ENGINE=InnoDB");
  if (!created.ok()) return failure(Stage::kAttach, created.error().message);

  auto files = readFolder(folder);
  if (!files.ok()) return failure(Stage::kSource, files.error().message);

  // Named locks are server-wide, so the database name goes into the lock name and databases on one
  // server do not block each other. Declared after `session`, the lock is destroyed first and
  // released while the session is still borrowed.
  NamedLock lock(*session, fmt::format("schema_migrations_{:016x}", stableHash(databaseName)));
  if (Status locked = lock.acquire(); !locked.ok()) {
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
    // With 3 recorded and files 1 to 5, only 4 and 5 run. A file numbered below the recorded
    // version but added later is skipped without notice.
    if (version && fileVersion <= *version) continue;
    // Marked dirty before the file runs because most schema statements commit implicitly and
    // cannot be rolled back. If file 5 fails or the process dies in it, the row stays (5, 1) and
    // the next start refuses.
    if (Status marked = setVersion(*session, fileVersion, true); !marked.ok()) {
      return failure(Stage::kRun, marked.error().message);
    }
    Status ran = session->execScript(file.sql);
    // A file holding only comments is a valid, empty migration.
    if (!ran.ok() && ran.error().kind != ErrorKind::kEmptyQuery) {
      return failure(Stage::kRun,
                     fmt::format("migration failed in {}: {}", file.name, ran.error().message));
    }
    if (Status clean = setVersion(*session, fileVersion, false); !clean.ok()) {
      return failure(Stage::kRun, clean.error().message);
    }
    report.outcome = MigrationOutcome::kApplied;
  }
  return report;
}

}  // namespace tunelark::store
