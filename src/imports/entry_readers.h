// The readers of the five formats. Each turns one member (a file, or a file inside a zip
// archive) into entries: a listen record, or the reason the entry is skipped. Readers are
// pure apart from the member they read; safe from any thread on members of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"
#include "imports/import_files.h"
#include "imports/import_job.h"
#include "ingest/listen_record.h"

namespace date {
class time_zone;
}

namespace tunelark::imports {

// Reasons an entry is skipped, as the report counts them.
inline constexpr std::string_view kTooShort = "too short";
inline constexpr std::string_view kNoArtist = "no artist";
inline constexpr std::string_view kNoTrack = "no track";
inline constexpr std::string_view kBadTime = "bad time";
inline constexpr std::string_view kBadJson = "bad JSON";
inline constexpr std::string_view kBadRow = "bad row";
inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kEntryTooLong = "entry too long";
inline constexpr std::string_view kSkippedPlay = "skipped";
inline constexpr std::string_view kNotUtf8 = "not UTF-8";

// Plays shorter than this are not counted as listened.
inline constexpr std::int64_t kShortestPlayMs = 30'000;
// 2002-10-01 00:00:00 UTC: nothing was scrobbled before.
inline constexpr std::int64_t kEarliestListen = 1033430400;

struct ImportEntry {
  std::uint64_t number = 0;  // line, or 1-based index in a JSON array
  std::optional<ingest::ListenRecord> record;
  std::string_view skipped;  // the reason, when there is no record
};

using EntrySink = std::function<Status(ImportEntry&& entry)>;

struct ReadContext {
  std::string userUuid;
  std::chrono::system_clock::time_point now;
  // The listener's zone, for logs whose times are local; null reads them as UTC.
  const date::time_zone* zone = nullptr;
  // Texts that records point at (their source) for as long as the import runs.
  std::set<std::string, std::less<>>* texts = nullptr;
};

struct FormatReader {
  std::string_view title;  // "ListenBrainz export", for "<file>: not a ListenBrainz export"
  // The archive members it reads, by path.
  bool (*wantsMember)(std::string_view path);
  // Whether a member that begins with `head` is of the format (an empty member is).
  bool (*recognises)(std::string_view head);
  // The entries in a chunk of the member, for the progress total: near, not exact.
  std::uint64_t (*countEntries)(std::string_view text);
  Status (*read)(Member& member, const ReadContext& context, const EntrySink& sink);
};

const FormatReader& readerFor(Format format);

// Pieces the readers share.
namespace entry_rules {
// The instant of unix seconds, or nothing when before kEarliestListen or more than an hour
// after `now`.
std::optional<std::chrono::system_clock::time_point> listenTime(
    std::int64_t seconds, std::chrono::system_clock::time_point now);
std::optional<std::chrono::system_clock::time_point> listenTime(
    std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);
// The text's id when it is a MusicBrainz id (a UUID in either case), lower-cased; else empty.
std::string mbidOrEmpty(std::string_view text);
// The track, album or artist id of an open.spotify.com address, a spotify: URI or a bare id.
std::string spotifyIdOf(std::string_view text);
// The first non-space byte of the text, or 0.
char firstByte(std::string_view text);
std::uint64_t countLines(std::string_view text);
std::uint64_t countOccurrences(std::string_view text, std::string_view what);
// The reason to skip the record: no artist, no track, or a text that is not UTF-8 (which the
// database would refuse, failing the whole transaction); empty when it can be stored.
std::string_view missingName(const ingest::ListenRecord& record);

// Reads the member's JSON array one element at a time: each element that parses goes to
// `readItem` to fill its entry, and every entry goes to `sink`, numbered from 1. An element
// that does not parse is skipped as bad JSON, one past kMaxLineBytes as too long. A member
// that does not begin as an array is "<name>: not valid JSON".
using ItemReader = std::function<void(const boost::json::value& item, ImportEntry& entry)>;
Status readJsonArray(Member& member, MemberStream& stream, const ItemReader& readItem,
                     const EntrySink& sink);
}  // namespace entry_rules

// The reader of each format, in its own file.
const FormatReader& listenBrainzReader();
const FormatReader& tunelarkReader();
const FormatReader& spotifyReader();
const FormatReader& lastfmCsvReader();
const FormatReader& scrobblerLogReader();

}  // namespace tunelark::imports
