// The import and export commands, run on the server instead of the service:
//
//   tunelark import --user NAME [--format F] [--dry-run] [--restore-deleted] [--json] FILE…
//   tunelark export --user NAME [--output FILE]
//
// Both read .env and the environment exactly as the service does and work while it is
// serving. The import shows its progress on standard error (one redrawn line on a terminal,
// a plain line every few seconds otherwise) and its report on standard output, as text or as
// the report's JSON; the export writes JSON lines to the file or to standard output.
#pragma once

#include <span>
#include <string>

namespace tunelark::app {

// True when the arguments (without the program name) ask for one of these commands.
bool isTransferCommand(std::span<const std::string> args);

// Runs the command; returns the exit status (0 done, 1 failed, 2 bad usage or an unusable
// setting).
int runTransferCommand(std::span<const std::string> args);

}  // namespace tunelark::app
