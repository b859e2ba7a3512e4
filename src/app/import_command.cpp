#include "app/import_command.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "app/dotenv.h"
#include "app/settings.h"
#include "base/clock.h"
#include "base/log.h"
#include "imports/history_export.h"
#include "imports/import_job.h"
#include "store/database.h"

namespace tunelark::app {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: tunelark import --user NAME [--format F] [--dry-run] [--restore-deleted] [--json] "
    "FILE...\n"
    "       tunelark export --user NAME [--output FILE]\n"
    "formats: listenbrainz, spotify, lastfm-csv, scrobbler-log, tunelark";

volatile std::sig_atomic_t stopAsked = 0;

extern "C" void askToStop(int) {
  stopAsked = 1;
  static constexpr char kText[] =
      "\nStopping after the current transaction (press again to quit at once)\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, kText, sizeof kText - 1);
}

// Ctrl-C (or a TERM) stops the import between two transactions, or within a read of its
// files, so that it can report what it stored; the handler then gives way, and a second signal
// ends the process at once, which is safe too: a transaction that does not commit stores
// nothing, and a re-run the rest.
void stopOnSignals() {
  struct sigaction action {};
  action.sa_handler = askToStop;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: the database client must not see a read cut short.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int signal : {SIGINT, SIGTERM}) {
    // A signal ignored at the start (a command run in the background by a shell ignores
    // SIGINT) stays ignored, as the shell meant.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void say(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

int usage() {
  say(kUsageText);
  return kUsage;
}

struct Opened {
  std::unique_ptr<store::Database> db;
  int failure = 0;
  std::uint64_t maxUnpackedBytes = 0;
};

// The database as the service's settings name it.
Opened openDatabase() {
  auto file = loadDotenv(".env");
  if (!file) {
    say("Error loading .env file");
    return {nullptr, kFailed};
  }
  auto settings = readSettings(environmentThenFile(*file));
  if (!settings) {
    say(settings.error().message);
    return {nullptr, kUsage};
  }
  store::DatabaseOptions options = settings->database;
  options.maxOpen = 2;
  options.maxIdle = 2;
  auto db = store::Database::open(options);
  if (!db) {
    say(db.error().message);
    return {nullptr, kFailed};
  }
  return {std::move(*db), 0, settings->importMaxUnpackedBytes};
}

Result<std::string> userNamed(store::Database& db, const std::string& name) {
  auto found = db.query(
      "SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ? AND `active` = 1",
      {name});
  if (!found) return Error{fmt::format("Failed to read the account: {}", found.error().message)};
  if (found->rows.empty()) return Error{fmt::format("No active account named {}", name)};
  return found->rows.front().text(0);
}

std::string clockText(double seconds) {
  auto whole = static_cast<long long>(seconds);
  if (whole >= 3600)
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// "done/total  rate/s  ETA": redrawn in place on a terminal, a line every 5 s elsewhere.
class ProgressLine {
 public:
  ProgressLine() : terminal_(isatty(STDERR_FILENO) == 1), started_(systemMonotonicTime()) {}

  void show(const imports::Progress& progress) {
    const auto now = systemMonotonicTime();
    if (!terminal_ && now - printed_ < std::chrono::seconds(5) && progress.done < progress.total) {
      return;
    }
    printed_ = now;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const double rate = elapsed > 0 ? static_cast<double>(progress.done) / elapsed : 0;
    std::string eta = rate > 0 && progress.total >= progress.done
                          ? clockText(static_cast<double>(progress.total - progress.done) / rate)
                          : "-";
    std::string text =
        fmt::format("{}/{}  {:.0f}/s  ETA {}", progress.done, progress.total, rate, eta);
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K%s", text.c_str());
      drawn_ = true;
    } else {
      std::fprintf(stderr, "import: %s\n", text.c_str());
    }
    std::fflush(stderr);
  }
  void end() {
    if (drawn_) std::fputc('\n', stderr);
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  MonotonicTime started_;
  MonotonicTime printed_{};
};

std::string tallyText(std::string_view what, const imports::NameTally& tally) {
  std::string text = fmt::format("{}: {}", what, tally.count);
  if (!tally.examples.empty()) text += fmt::format(" ({})", fmt::join(tally.examples, ", "));
  return text;
}

void printReport(const imports::ImportReport& report) {
  std::string text = fmt::format("{} {}: read {}, new {}, already present {}, stored {}\n",
                                 imports::formatName(report.format),
                                 report.dryRun ? "dry run (nothing stored)" : "import", report.read,
                                 report.fresh, report.present, report.stored);
  if (report.deletedBefore != 0) {
    text += fmt::format("deleted before (not stored again): {}\n", report.deletedBefore);
  }
  text += fmt::format("skipped: {}", report.skippedCount);
  std::vector<std::string> reasons;
  for (const auto& [reason, count] : report.skippedReasons)
    reasons.push_back(fmt::format("{} {}", reason, count));
  if (!reasons.empty()) text += fmt::format(" ({})", fmt::join(reasons, ", "));
  text += "\n";
  for (const auto& skipped : report.skippedExamples) {
    text += fmt::format("  {} entry {}: {}\n", skipped.file, skipped.entry, skipped.reason);
  }
  text += tallyText("new artists", report.newArtists) + "\n";
  text += tallyText("new albums", report.newAlbums) + "\n";
  text += tallyText("new tracks", report.newTracks) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int runImportCommand(std::span<const std::string> args) {
  std::string user;
  std::optional<imports::Format> format;
  bool dryRun = false;
  bool restoreDeleted = false;
  bool asJson = false;
  std::vector<std::filesystem::path> files;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (arg == "--format" && i + 1 < args.size()) {
      format = imports::formatNamed(args[++i]);
      if (!format) {
        say(fmt::format("Unknown format {}", args[i]));
        return usage();
      }
    } else if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--restore-deleted") {
      restoreDeleted = true;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      files.emplace_back(arg);
    }
  }
  if (user.empty() || files.empty()) return usage();
  auto opened = openDatabase();
  if (!opened.db) return opened.failure;
  if (!format) {
    auto sniffed = imports::sniffFormat(files.front(), opened.maxUnpackedBytes);
    if (!sniffed) {
      say(sniffed.error().message);
      return kFailed;
    }
    format = *sniffed;
    if (!format) {
      say(fmt::format("{}: cannot tell its format; name it with --format", files.front().string()));
      return kUsage;
    }
  }
  auto uuid = userNamed(*opened.db, user);
  if (!uuid) {
    say(uuid.error().message);
    return kFailed;
  }
  ProgressLine line;
  imports::ImportReport soFar;
  imports::ImportOptions options{*uuid, *format, dryRun, [] { return stopAsked != 0; }};
  options.reportSoFar = &soFar;
  options.restoreDeleted = restoreDeleted;
  options.maxUnpackedBytes = opened.maxUnpackedBytes;
  stopOnSignals();
  auto report =
      imports::runImport(*opened.db, options, files,
                         [&line](const imports::Progress& progress) { line.show(progress); });
  line.end();
  opened.db->close();
  auto print = [asJson](const imports::ImportReport& shown) {
    if (asJson) {
      std::string text = boost::json::serialize(imports::reportJson(shown)) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      printReport(shown);
    }
  };
  if (!report) {
    if (stopAsked != 0) {
      print(soFar);
      say(fmt::format(
          "Import stopped: {} listens stored before the stop; run the same import again to "
          "store the rest",
          soFar.stored));
    } else {
      say(report.error().message);
    }
    return kFailed;
  }
  print(*report);
  return 0;
}

int runExportCommand(std::span<const std::string> args) {
  std::string user;
  std::optional<std::string> output;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (args[i] == "--output" && i + 1 < args.size()) {
      output = args[++i];
    } else {
      return usage();
    }
  }
  if (user.empty()) return usage();
  auto opened = openDatabase();
  if (!opened.db) return opened.failure;
  auto uuid = userNamed(*opened.db, user);
  if (!uuid) {
    say(uuid.error().message);
    return kFailed;
  }
  std::FILE* out = stdout;
  if (output) {
    out = std::fopen(output->c_str(), "wb");
    if (out == nullptr) {
      say(fmt::format("{}: cannot be written", *output));
      return kFailed;
    }
  }
  bool written = true;
  Status exported = imports::exportHistory(*opened.db, *uuid, [&](std::string_view chunk) {
    written = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    return written;
  });
  if (std::fflush(out) != 0) written = false;
  if (output && std::fclose(out) != 0) written = false;
  opened.db->close();
  if (!exported) {
    say(exported.error().message);
    return kFailed;
  }
  if (!written) {
    say(fmt::format("{}: write failed", output.value_or("standard output")));
    return kFailed;
  }
  return 0;
}

}  // namespace

bool isTransferCommand(std::span<const std::string> args) {
  return !args.empty() && (args.front() == "import" || args.front() == "export");
}

int runTransferCommand(std::span<const std::string> args) {
  return args.front() == "import" ? runImportCommand(args) : runExportCommand(args);
}

}  // namespace tunelark::app
