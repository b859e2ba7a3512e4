#include "imports/import_job.h"

#include <chrono>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "imports/entry_readers.h"
#include "imports/listen_writer.h"

namespace tunelark::imports {
namespace {

constexpr std::string_view kFormatNames[] = {"listenbrainz", "spotify", "lastfm-csv",
                                             "scrobbler-log", "tunelark"};
constexpr size_t kHeadBytes = size_t{64} * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// The title must not be empty, since its first letter picks "a" or "an".
std::string notOfFormat(std::string_view member, const FormatReader& reader) {
  const bool vowel =
      std::string_view("AEIOUaeiou").find(reader.title.front()) != std::string_view::npos;
  return fmt::format("{}: not {} {}", member, vowel ? "an" : "a", reader.title);
}

// The zone of the listener's own clock, for logs that record wall-clock times; UTC when the
// account names none the zone database knows.
Result<const date::time_zone*> listenerZone(store::Database& db, const std::string& userUuid) {
  auto rows =
      db.query("SELECT `timezone` FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true)", {userUuid});
  if (!rows) return rows.error();
  if (rows->rows.empty()) return Error{"No such account"};
  try {
    // locate_zone throws for a name it does not know. That is turned into a null zone in the
    // ReadContext, so it does not fail the import.
    return date::locate_zone(rows->rows.front().text(0));
  } catch (const std::exception&) {
    return static_cast<const date::time_zone*>(nullptr);
  }
}

// A refusal or a stop that cut the head short ends the pass; any other failure is the
// reader's to meet when it reads on.
Status headRead(const PeekedStream& peeked) {
  if (const auto& failure = peeked.failure(); failure && endsTheImport(*failure)) return *failure;
  return {};
}

// Every member is checked, and counted for the progress total, before anything is stored.
Result<std::uint64_t> checkFiles(const FormatReader& reader, const ImportOptions& options,
                                 const std::vector<std::filesystem::path>& files) {
  std::uint64_t total = 0;
  ReadBudget budget(options.maxUnpackedBytes, options.stopRequested);
  for (const auto& file : files) {
    bool any = false;
    auto check = [&](Member& member) -> Status {
      PeekedStream peeked(member.stream, kHeadBytes);
      if (Status head = headRead(peeked); !head) return head;
      if (!reader.recognises(peeked.head())) {
        // An archive may hold other files of the same kind (a ListenBrainz export's user.json
        // beside its listens): they are passed over, as long as one member is of the format.
        if (member.inArchive) return {};
        return Error{notOfFormat(member.name, reader)};
      }
      any = true;
      std::string chunk(kHeadBytes, '\0');
      for (;;) {
        auto got = peeked.read(chunk.data(), chunk.size());
        if (!got) return memberError(member.name, got.error());
        if (*got == 0) return {};
        total += reader.countEntries(std::string_view(chunk.data(), *got));
      }
    };
    Status checked = forEachMember(file, reader.wantsMember, check, budget);
    if (!checked) return checked.error();
    if (!any) return Error{notOfFormat(file.filename().string(), reader)};
  }
  return total;
}

class ProgressClock {
 public:
  ProgressClock(const ProgressSink& sink, std::uint64_t total) : sink_(sink), progress_{0, total} {}
  void entry(bool last = false) {
    if (!last) ++progress_.done;
    progress_.total = std::max(progress_.total, progress_.done);
    if (!sink_) return;
    auto now = systemMonotonicTime();
    if (!last && now - reported_ < kProgressEvery) return;
    reported_ = now;
    sink_(progress_);
  }

 private:
  const ProgressSink& sink_;
  Progress progress_;
  MonotonicTime reported_{};
};

}  // namespace

std::optional<Format> formatNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (kFormatNames[i] == name) return static_cast<Format>(i);
  }
  return std::nullopt;
}

std::string_view formatName(Format format) { return kFormatNames[static_cast<size_t>(format)]; }

Result<std::optional<Format>> sniffFormat(const std::filesystem::path& file,
                                          std::uint64_t maxUnpackedBytes) {
  // Most specific first: a tunelark export is also a ListenBrainz one.
  constexpr Format kOrder[] = {Format::kScrobblerLog, Format::kSpotify, Format::kTunelark,
                               Format::kListenBrainz, Format::kLastfmCsv};
  for (Format format : kOrder) {
    const FormatReader& reader = readerFor(format);
    bool any = false;
    bool matched = true;
    ReadBudget budget(maxUnpackedBytes);
    auto look = [&](Member& member) -> Status {
      PeekedStream peeked(member.stream, kHeadBytes);
      if (Status head = headRead(peeked); !head) return head;
      // An empty member is of every format and tells nothing; an archive's other files
      // are passed over as the import passes them over.
      if (entry_rules::firstByte(peeked.head()) == 0) return {};
      if (reader.recognises(peeked.head())) {
        any = true;
      } else if (!member.inArchive) {
        matched = false;
      }
      return {};
    };
    Status read = forEachMember(file, reader.wantsMember, look, budget);
    if (!read && read.error().kind == ErrorKind::kImportRefused) return read.error();
    if (read && any && matched) return std::optional(format);
  }
  return std::optional<Format>();
}

Result<ImportReport> runImport(store::Database& db, const ImportOptions& options,
                               const std::vector<std::filesystem::path>& files,
                               const ProgressSink& progress) {
  const FormatReader& reader = readerFor(options.format);
  auto zone = listenerZone(db, options.userUuid);
  if (!zone) return zone.error();
  auto total = checkFiles(reader, options, files);
  ImportReport report;
  report.format = options.format;
  report.dryRun = options.dryRun;
  if (!total) {
    // Failed or stopped while the files were checked: nothing was read or stored yet.
    if (options.reportSoFar != nullptr) *options.reportSoFar = report;
    return total.error();
  }
  std::set<std::string, std::less<>> texts;
  ReadContext context{options.userUuid, options.now(), *zone, &texts};
  ListenWriter writer(db, options, report);
  ProgressClock clock(progress, *total);
  ReadBudget budget(options.maxUnpackedBytes, options.stopRequested);
  for (const auto& file : files) {
    auto readMember = [&](Member& outer) -> Status {
      PeekedStream peeked(outer.stream, kHeadBytes);
      if (Status head = headRead(peeked); !head) return head;
      if (outer.inArchive && !reader.recognises(peeked.head())) return {};
      Member member{outer.name, peeked, outer.inArchive};
      return reader.read(member, context, [&](ImportEntry&& entry) -> Status {
        ++report.read;
        clock.entry();
        if (entry.record) return writer.add(std::move(*entry.record));
        ++report.skippedCount;
        ++report.skippedReasons[std::string(entry.skipped)];
        if (report.skippedExamples.size() < kReportExamples) {
          report.skippedExamples.push_back({member.name, entry.number, std::string(entry.skipped)});
        }
        return {};
      });
    };
    Status read = forEachMember(file, reader.wantsMember, readMember, budget);
    if (read) read = writer.flush();
    if (!read) {
      if (options.reportSoFar != nullptr) *options.reportSoFar = report;
      return read.error();
    }
  }
  clock.entry(true);
  return report;
}

}  // namespace tunelark::imports
