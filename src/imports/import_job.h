// Bringing a listening history in from another service's export, or from this one's own.
//
// An import reads one or more files (zip archives or plain files) of one format and stores
// each entry as a listen through the one ingestion path, a batch at a time in transactions of
// its own, so that no transaction is open while a file is read. Every record asks for the
// same-play rule, so running an import again, or one that overlaps an earlier one, stores
// nothing twice, and an import that was stopped half-way completes when it is run again.
//
// Stateless functions, safe from any thread; each import uses connections of the pool only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "imports/import_files.h"
#include "store/database.h"

namespace tunelark::imports {

enum class Format { kListenBrainz, kSpotify, kLastfmCsv, kScrobblerLog, kTunelark };

// "listenbrainz", "spotify", "lastfm-csv", "scrobbler-log", "tunelark".
std::optional<Format> formatNamed(std::string_view name);
std::string_view formatName(Format format);

// The format of a file, from its first bytes (a zip archive's first member for a zip) and its
// name; nothing when it cannot tell. Errors with the refusal (kImportRefused) of an archive
// that no import would read (see forEachMember), each look at the file reading at most
// `maxUnpackedBytes`.
Result<std::optional<Format>> sniffFormat(
    const std::filesystem::path& file, std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes);

inline constexpr size_t kImportListensPerTransaction = 500;

struct ImportReport;

struct ImportOptions {
  std::string userUuid;
  Format format = Format::kListenBrainz;
  bool dryRun = false;
  // Asked before each transaction and each read of a file; true stops the import with "The
  // import was stopped" (kImportStopped): a server shutting down, a user who gave up. What was
  // stored stays stored.
  std::function<bool()> stopRequested;
  // Listens a real run stores per transaction (a dry run reads ingest::kListensPerTransaction
  // at a time). A batch of the default takes well under a second, so a client's listen of
  // the same account waits no longer than that for the account's lock.
  size_t listensPerTransaction = kImportListensPerTransaction;
  // When set, an import that fails or is stopped leaves here the report of what it had done by
  // then: what its committed transactions stored, and the entries read.
  ImportReport* reportSoFar = nullptr;
  // The time the entries are checked against: none may lie more than an hour after it.
  WallClock now = systemWallClock();
  // The bytes the files may hold, unpacked: each pass over them fails past it (forEachMember).
  std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes;
  // Stores the plays of the files that their owner deleted before, and forgets that they were
  // deleted; without it they are counted as "deleted before" and not stored.
  bool restoreDeleted = false;
};

// Entries across all files.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // 0 while unknown
};
// Called from the importing thread, at most a few times a second and once at the end.
using ProgressSink = std::function<void(const Progress&)>;

// Up to kReportExamples examples of each kind are kept.
inline constexpr size_t kReportExamples = 10;

struct SkippedEntry {
  std::string file;     // the file's name (the member's path inside a zip)
  std::uint64_t entry;  // the line number, or the 1-based index in a JSON array
  std::string reason;
};

struct NameTally {
  std::uint64_t count = 0;
  std::vector<std::string> examples;
};

struct ImportReport {
  Format format = Format::kListenBrainz;
  bool dryRun = false;
  std::uint64_t read = 0;           // entries read, skipped ones included
  std::uint64_t fresh = 0;          // "new": listens not yet stored
  std::uint64_t present = 0;        // already stored (the same play)
  std::uint64_t deletedBefore = 0;  // the same play as a listen the user deleted: not stored
  std::uint64_t stored = 0;         // 0 in a dry run; equal to `fresh` in a real run
  std::uint64_t skippedCount = 0;
  std::map<std::string, std::uint64_t> skippedReasons;
  std::vector<SkippedEntry> skippedExamples;
  NameTally newArtists;
  NameTally newAlbums;
  NameTally newTracks;
};

// The report as the command line's --json, the status route and the front-end show it.
boost::json::object reportJson(const ImportReport& report);

// Reads the files and stores their listens as described at the top. A file that is not of
// the format is refused with "<file>: not a <format> export" before anything of any file is
// stored, and so is one that forEachMember refuses (with its refusal); a bad entry is counted
// in the report with its file and entry and skipped. On a database failure returns its error;
// the batches stored before it stay stored.
Result<ImportReport> runImport(store::Database& db, const ImportOptions& options,
                               const std::vector<std::filesystem::path>& files,
                               const ProgressSink& progress);

}  // namespace tunelark::imports
