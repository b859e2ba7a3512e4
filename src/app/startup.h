// The process's life: start-up in its fixed order, serving, and the orderly shutdown on
// SIGINT or SIGTERM. Runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunelark::app {

// Why the database server whose VERSION() reads `version` cannot be used, or nothing when it
// can. Only MariaDB runs the schema and its statements as they are tested; MySQL (and its
// forks) differs in the collation, the stored UUID functions and the locking reads.
std::optional<std::string> unsupportedDatabaseServer(std::string_view version);

// Returns the process's exit status. Start-up failures end the process directly.
int runService();

}  // namespace tunelark::app
