// Schema migrations: numbered SQL files applied in version order at start.
#pragma once

#include <string>

#include "store/database.h"

namespace tunelark::store {

enum class MigrationOutcome { kApplied, kNoChange };

struct MigrationError {
  enum class Stage { kAttach, kSource, kRun } stage;
  std::string cause;
};

// Applies every "up" file of `folder` newer than the recorded version, holding a lock shared
// by every process on the database (see cluster_lock.h), so that two processes starting
// together, also on two nodes of a Galera cluster, never both apply one. Files follow
// "^([0-9]+)_(.*)\.(down|up)\.(.*)$". A database left dirty by a failed migration refuses.
// The bookkeeping table is `schema_migrations` (`version`, `dirty`).
struct MigrationReport {
  std::optional<MigrationError> error;
  MigrationOutcome outcome = MigrationOutcome::kNoChange;
};
MigrationReport applyMigrations(Database& db, const std::string& folder);

}  // namespace tunelark::store
