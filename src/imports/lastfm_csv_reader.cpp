// Last.fm scrobbles as CSV, in the two layouts the exporters write:
//  - no header, four columns: artist, album, track, date, where the date is "31 Jan 2021
//    12:34" (UTC, a comma after the year allowed) or unix seconds;
//  - a header row naming the columns, in any order, among uts, utc_time, artist,
//    artist_mbid, album, album_mbid, track, track_mbid (uts, unix seconds, is preferred to
//    utc_time, a date as above). Other columns are ignored.
// Fields follow RFC 4180: quoted fields may hold commas, doubled quotes and line ends.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <sstream>

#include <date/date.h>

#include "base/clock.h"
#include "imports/entry_readers.h"

namespace tunelark::imports {
namespace {

using namespace entry_rules;

// Splits a record; false when a quote is still open at the end of `text`.
bool splitFields(std::string_view text, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return !quoted;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A header may be padded.
  out.erase(0, out.find_first_not_of(' '));
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

std::optional<std::int64_t> secondsOf(std::string_view text) {
  std::int64_t value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "31 Jan 2021 12:34", "31 Jan 2021, 12:34" or unix seconds, UTC.
std::optional<std::chrono::system_clock::time_point> dateOf(
    std::string_view text, std::chrono::system_clock::time_point now) {
  if (auto seconds = secondsOf(text)) return listenTime(*seconds, now);
  std::string cleaned(text);
  std::erase(cleaned, ',');
  std::istringstream in(cleaned);
  date::sys_time<std::chrono::minutes> at;
  in >> date::parse("%d %b %Y %H:%M", at);
  if (in.fail()) return std::nullopt;
  // Through whole seconds, whose check bounds the time: a year like 0334 is past what the
  // clock's nanoseconds hold.
  return listenTime(std::int64_t{at.time_since_epoch().count()} * 60, now);
}

enum Column {
  kUts,
  kUtcTime,
  kArtist,
  kArtistMbid,
  kAlbum,
  kAlbumMbid,
  kTrack,
  kTrackMbid,
  kColumns
};
constexpr std::array<std::string_view, kColumns> kHeaderNames{
    "uts", "utc_time", "artist", "artist_mbid", "album", "album_mbid", "track", "track_mbid"};

using Layout = std::array<int, kColumns>;  // field index of each column, -1 when absent

std::optional<Layout> headerLayout(const std::vector<std::string>& fields) {
  Layout layout;
  layout.fill(-1);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = lowered(fields[i]);
    for (size_t column = 0; column < kColumns; ++column) {
      if (name == kHeaderNames[column] && layout[column] < 0) layout[column] = static_cast<int>(i);
    }
  }
  if (layout[kArtist] < 0 || layout[kTrack] < 0 || (layout[kUts] < 0 && layout[kUtcTime] < 0)) {
    return std::nullopt;
  }
  return layout;
}

constexpr Layout kHeaderless{-1, 3, 0, -1, 1, -1, 2, -1};

void readRow(const std::vector<std::string>& fields, const Layout& layout, bool headerless,
             const ReadContext& context, ImportEntry& entry) {
  auto field = [&](Column column) -> std::string {
    const int at = layout[column];
    return at >= 0 && static_cast<size_t>(at) < fields.size() ? fields[static_cast<size_t>(at)]
                                                              : std::string();
  };
  if ((headerless && fields.size() != 4) ||
      (!headerless &&
       fields.size() <= static_cast<size_t>(*std::max_element(layout.begin(), layout.end())))) {
    entry.skipped = kBadRow;
    return;
  }
  ingest::ListenRecord record;
  record.userUuid = context.userUuid;
  record.source = formatName(Format::kLastfmCsv);
  std::string artist = field(kArtist);
  if (!artist.empty()) {
    record.artists.push_back(ingest::ListenArtist{artist, mbidOrEmpty(field(kArtistMbid)), "", ""});
  }
  record.album = field(kAlbum);
  record.albumMbid = mbidOrEmpty(field(kAlbumMbid));
  record.track = field(kTrack);
  record.trackMbid = mbidOrEmpty(field(kTrackMbid));
  std::optional<std::chrono::system_clock::time_point> at;
  if (layout[kUts] >= 0) {
    auto seconds = secondsOf(field(kUts));
    if (seconds) at = listenTime(*seconds, context.now);
  }
  if (!at && layout[kUtcTime] >= 0) at = dateOf(field(kUtcTime), context.now);
  if (std::string_view missing = missingName(record); !missing.empty()) {
    entry.skipped = missing;
    return;
  }
  if (!at) {
    entry.skipped = kBadTime;
    return;
  }
  record.listenedAt = *at;
  entry.record = std::move(record);
}

bool wantsMember(std::string_view path) { return path.ends_with(".csv"); }

std::string_view firstLine(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool recognises(std::string_view head) {
  if (firstByte(head) == 0) return true;
  std::vector<std::string> fields;
  splitFields(firstLine(head), fields);
  if (headerLayout(fields)) return true;
  // The format is told by the shape of the date, not by the clock: the latest time any entry
  // may have is late enough for every date of this shape.
  const WallTime latest{std::chrono::seconds(std::int64_t{1} << 33)};
  return fields.size() == 4 && dateOf(fields[3], latest).has_value();
}

Status readCsv(Member& member, const ReadContext& context, const EntrySink& sink) {
  LineReader lines(member.stream);
  std::string line;
  bool tooLong = false;
  std::optional<Layout> layout;
  bool headerless = false;
  std::vector<std::string> fields;
  for (;;) {
    auto next = lines.next(line, tooLong);
    if (!next) return next.error();
    if (!*next) return {};
    ImportEntry entry;
    entry.number = lines.lineNumber();
    if (!layout && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    // A quoted field may hold line ends: the record goes on to the line that closes it.
    std::string record = line;
    bool closed = splitFields(record, fields);
    while (!closed && !tooLong && record.size() < kMaxLineBytes) {
      auto more = lines.next(line, tooLong);
      if (!more) return more.error();
      if (!*more) break;
      record += '\n';
      record += line;
      closed = splitFields(record, fields);
    }
    if (tooLong || record.size() >= kMaxLineBytes) {
      entry.skipped = kLineTooLong;
    } else if (firstByte(record) == 0) {
      continue;
    } else if (!layout) {
      layout = headerLayout(fields);
      if (layout) continue;
      layout = kHeaderless;
      headerless = true;
      readRow(fields, *layout, headerless, context, entry);
    } else if (!closed) {
      entry.skipped = kBadRow;
    } else {
      readRow(fields, *layout, headerless, context, entry);
    }
    if (Status sunk = sink(std::move(entry)); !sunk) return sunk;
  }
}

}  // namespace

const FormatReader& lastfmCsvReader() {
  static const FormatReader reader{"Last.fm CSV export", wantsMember, recognises, countLines,
                                   readCsv};
  return reader;
}

}  // namespace tunelark::imports
