// Audioscrobbler's .scrobbler.log, as Rockbox and other portable players write it: a header of
// "#" lines (#AUDIOSCROBBLER/1.1, #TZ/UTC or #TZ/UNKNOWN, #CLIENT/…), then one play a line of
// tab-separated fields: artist, album, title, track number, duration in seconds, rating ("L"
// listened, "S" skipped), timestamp, and a MusicBrainz track id (optional). Under #TZ/UNKNOWN
// the timestamp is the player's wall clock, read in the listener's own zone.
#include <charconv>

#include <date/tz.h>

#include "imports/entry_readers.h"

namespace tunelark::imports {
namespace {

using namespace entry_rules;

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::optional<std::int64_t> numberOf(std::string_view text) {
  std::int64_t value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::system_clock::time_point> localTime(std::int64_t seconds,
                                                               const date::time_zone* zone) {
  if (seconds < 0 || seconds > (std::int64_t{1} << 33)) return std::nullopt;
  if (zone == nullptr) return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  try {
    date::local_seconds local{std::chrono::seconds(seconds)};
    // A wall-clock time that a change of the clocks repeats is taken the first time, one that
    // it skips as if the clocks had not changed yet.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        zone->to_sys(local, date::choose::earliest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void readPlay(std::string_view line, bool localTimes, const ReadContext& context,
              ImportEntry& entry) {
  auto fields = splitTabs(line);
  if (fields.size() < 7 || fields.size() > 8) {
    entry.skipped = kBadRow;
    return;
  }
  if (fields[5] == "S") {
    entry.skipped = kSkippedPlay;
    return;
  }
  if (fields[5] != "L") {
    entry.skipped = kBadRow;
    return;
  }
  ingest::ListenRecord record;
  record.userUuid = context.userUuid;
  record.source = formatName(Format::kScrobblerLog);
  if (!fields[0].empty())
    record.artists.push_back(ingest::ListenArtist{std::string(fields[0]), "", "", ""});
  record.album = fields[1];
  record.track = fields[2];
  if (auto seconds = numberOf(fields[4]); seconds && *seconds >= 0)
    record.durationSeconds = *seconds;
  if (fields.size() == 8) record.trackMbid = mbidOrEmpty(fields[7]);
  if (std::string_view missing = missingName(record); !missing.empty()) {
    entry.skipped = missing;
    return;
  }
  auto stamp = numberOf(fields[6]);
  auto at = stamp ? localTime(*stamp, localTimes ? context.zone : nullptr) : std::nullopt;
  if (at) at = listenTime(*at, context.now);
  if (!at) {
    entry.skipped = kBadTime;
    return;
  }
  record.listenedAt = *at;
  entry.record = std::move(record);
}

bool wantsMember(std::string_view path) { return path.ends_with(".log"); }

bool recognises(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  return firstByte(head) == 0 || head.starts_with("#AUDIOSCROBBLER/");
}

Status readLog(Member& member, const ReadContext& context, const EntrySink& sink) {
  LineReader lines(member.stream);
  std::string line;
  bool tooLong = false;
  bool localTimes = false;
  for (;;) {
    auto next = lines.next(line, tooLong);
    if (!next) return next.error();
    if (!*next) return {};
    if (!tooLong && (line.empty() || line.front() == '#' || line.starts_with("\xEF\xBB\xBF#"))) {
      if (line == "#TZ/UNKNOWN") localTimes = true;
      if (line == "#TZ/UTC") localTimes = false;
      continue;
    }
    ImportEntry entry;
    entry.number = lines.lineNumber();
    if (tooLong) {
      entry.skipped = kLineTooLong;
    } else {
      readPlay(line, localTimes, context, entry);
    }
    if (Status sunk = sink(std::move(entry)); !sunk) return sunk;
  }
}

}  // namespace

const FormatReader& scrobblerLogReader() {
  static const FormatReader reader{"Audioscrobbler .scrobbler.log", wantsMember, recognises,
                                   countLines, readLog};
  return reader;
}

}  // namespace tunelark::imports
