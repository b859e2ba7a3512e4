// ListenBrainz exports, and tunelark's own, which is the same listen with a "tunelark" member
// that carries what ListenBrainz's layout has no place for. Either is JSON lines (one listen
// an object a line) or one JSON array of listens.
#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/rfc3339.h"
#include "imports/entry_readers.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;
using namespace entry_rules;

// Gives an empty string for a missing member and for one of another type, so callers can't tell
// these from an empty text.
std::string textOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The pointer leads into `object` and is valid only as long as that is.
const json::object* objectOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// Accepts whole numbers and non-negative fractions, which lose their fraction: 1612096440.9 gives
// 1612096440. The limits on doubles keep the cast in range, and an unsigned value above INT64_MAX
// is refused rather than wrapped to a negative one. Numbers written as strings are left to
// timeOf().
std::optional<std::int64_t> integerOf(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  if (value->is_double() && value->get_double() >= 0 && value->get_double() < 1e15) {
    return static_cast<std::int64_t>(value->get_double());
  }
  return std::nullopt;
}

// An item that isn't a string becomes an empty one instead of being left out, because readListen()
// pairs names and ids by position.
std::vector<std::string> textsOf(const json::object& object, std::string_view key) {
  std::vector<std::string> texts;
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_array()) return texts;
  for (const auto& item : value->get_array()) {
    texts.push_back(item.is_string() ? std::string(item.get_string()) : std::string());
  }
  return texts;
}

// Takes a number, an RFC 3339 text or a text of unix seconds, in that order. Once a form is
// recognised, listenTime() has the last word, and its refusal doesn't lead on to the next form.
std::optional<std::chrono::system_clock::time_point> timeOf(const json::value* value,
                                                            const ReadContext& context) {
  if (value == nullptr) return std::nullopt;
  if (auto seconds = integerOf(value)) return listenTime(*seconds, context.now);
  if (value->is_string()) {
    std::string_view text = value->get_string();
    if (auto instant = parseRfc3339Instant(text)) return listenTime(*instant, context.now);
    std::int64_t seconds = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be digits, with an optional minus: "1612096440x" is no time.
    if (failed == std::errc() && end == text.data() + text.size()) {
      return listenTime(seconds, context.now);
    }
  }
  return std::nullopt;
}

// Items that aren't objects are dropped, but an object without a name stays, with an empty name.
std::vector<ingest::ListenArtist> artistsOf(const json::value* value) {
  std::vector<ingest::ListenArtist> artists;
  if (value == nullptr || !value->is_array()) return artists;
  for (const auto& item : value->get_array()) {
    if (!item.is_object()) continue;
    const auto& artist = item.get_object();
    artists.push_back(
        ingest::ListenArtist{textOf(artist, "name"), mbidOrEmpty(textOf(artist, "mbid")),
                             spotifyIdOf(textOf(artist, "spotify_id")), textOf(artist, "img")});
  }
  return artists;
}

std::string_view sourceText(const ReadContext& context, std::string source) {
  // The column holds 32 characters; a longer name from another server is cut at a whole one.
  if (source.size() > 32) {
    // The cut is counted in bytes. If a three-byte character takes up bytes 31 to 33, byte 32 is a
    // continuation byte and byte 31 a lead byte, so 31 bytes are kept.
    size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(source[cut]) & 0xC0) == 0x80) --cut;
    source.resize(cut);
  }
  // The returned view points at the text held in context.texts, since a view of the local string
  // would dangle. Equal sources share one text.
  return *context.texts->insert(std::move(source)).first;
}

// What tunelark's export adds: exact times, every artist's ids, the album's own artists,
// images, and the source. Returns false when the member is missing or not an object.
bool readTunelark(const json::object& listen, ingest::ListenRecord& record,
                  const ReadContext& context, std::string_view& skipped) {
  const json::object* extra = objectOf(listen, "tunelark");
  if (extra == nullptr) return false;
  // A time that is present but unusable rejects the listen, even when the outer listened_at is
  // good. `skipped` carries that verdict, so the caller must look at it before the result.
  if (const json::value* at = extra->if_contains("listened_at"); at != nullptr) {
    auto time = timeOf(at, context);
    if (!time) {
      skipped = kBadTime;
      return true;
    }
    record.listenedAt = *time;
  }
  // A present member replaces the whole list read from ListenBrainz's fields, even when it yields
  // no artists.
  if (extra->contains("artists")) record.artists = artistsOf(extra->if_contains("artists"));
  // An album object is taken whole: a field it lacks becomes empty and doesn't fall back on the
  // ListenBrainz value. The track's name and ids below behave the same.
  if (const json::object* album = objectOf(*extra, "album")) {
    record.album = textOf(*album, "name");
    record.albumMbid = mbidOrEmpty(textOf(*album, "mbid"));
    record.albumSpotifyId = spotifyIdOf(textOf(*album, "spotify_id"));
    record.albumImg = textOf(*album, "img");
    // albumArtists stays unset when the member is absent, which differs from a present but empty
    // list.
    if (album->contains("artists")) record.albumArtists = artistsOf(album->if_contains("artists"));
  }
  if (const json::object* track = objectOf(*extra, "track")) {
    record.track = textOf(*track, "name");
    record.trackMbid = mbidOrEmpty(textOf(*track, "mbid"));
    record.trackSpotifyId = spotifyIdOf(textOf(*track, "spotify_id"));
    // A missing or negative duration leaves the one readListen() found.
    if (auto seconds = integerOf(track->if_contains("duration")); seconds && *seconds >= 0) {
      record.durationSeconds = *seconds;
    }
  }
  if (std::string source = textOf(*extra, "source"); !source.empty()) {
    record.source = sourceText(context, std::move(source));
  }
  return true;
}

// One listen object into an entry, by the layout ListenBrainz writes and its submissions use.
void readListen(const json::value& value, Format format, const ReadContext& context,
                ImportEntry& entry) {
  // Fills either entry.record or entry.skipped. The ListenBrainz fields are read first, tunelark's
  // member then overrides them, and time and names are judged last, on the combined result.
  if (!value.is_object()) {
    entry.skipped = kBadJson;
    return;
  }
  const json::object& listen = value.get_object();
  const json::object* metadata = objectOf(listen, "track_metadata");
  if (metadata == nullptr) {
    entry.skipped = kBadJson;
    return;
  }
  ingest::ListenRecord record;
  record.userUuid = context.userUuid;
  record.source = formatName(format);
  // A bad time is no reason to stop yet, as tunelark's member may bring its own.
  auto time = timeOf(listen.if_contains("listened_at"), context);
  const json::object* info = objectOf(*metadata, "additional_info");
  static const json::object kNone;
  if (info == nullptr) info = &kNone;

  std::vector<std::string> names = textsOf(*info, "artist_names");
  std::vector<std::string> mbids = textsOf(*info, "artist_mbids");
  // The single credited name serves only when there is no list of names.
  if (names.empty()) names.push_back(textOf(*metadata, "artist_name"));
  for (size_t i = 0; i < names.size(); ++i) {
    ingest::ListenArtist artist;
    artist.name = names[i];
    // Ids are paired by position, which is sound only for equal counts. One name such as "A feat.
    // B" with two ids gets neither, since nothing tells which id belongs to it.
    if (mbids.size() == names.size()) artist.mbid = mbidOrEmpty(mbids[i]);
    record.artists.push_back(std::move(artist));
  }
  // One artist named by one MusicBrainz id: the id is that artist's.
  if (record.artists.size() == 1 && mbids.size() == 1) {
    record.artists[0].mbid = mbidOrEmpty(mbids[0]);
  }
  record.album = textOf(*metadata, "release_name");
  record.track = textOf(*metadata, "track_name");
  record.albumMbid = mbidOrEmpty(textOf(*info, "release_mbid"));
  record.trackMbid = mbidOrEmpty(textOf(*info, "recording_mbid"));
  record.trackSpotifyId = spotifyIdOf(textOf(*info, "spotify_id"));
  // Milliseconds win over seconds and are cut, not rounded: 215999 gives 215. A missing or
  // negative value falls through to `duration`.
  if (auto ms = integerOf(info->if_contains("duration_ms")); ms && *ms >= 0) {
    record.durationSeconds = *ms / 1000;
  } else if (auto seconds = integerOf(info->if_contains("duration")); seconds && *seconds >= 0) {
    record.durationSeconds = *seconds;
  }

  std::string_view skipped;
  const bool extended =
      format == Format::kTunelark && readTunelark(listen, record, context, skipped);
  if (!skipped.empty()) {
    entry.skipped = skipped;
    return;
  }
  // The exact time of tunelark's own member, when it has one, was read above.
  if (!extended || !objectOf(listen, "tunelark")->contains("listened_at")) {
    if (!time) {
      entry.skipped = kBadTime;
      return;
    }
    record.listenedAt = *time;
  }
  if (std::string_view missing = missingName(record); !missing.empty()) {
    entry.skipped = missing;
    return;
  }
  entry.record = std::move(record);
}

Status readListens(Member& member, Format format, const ReadContext& context,
                   const EntrySink& sink) {
  // The first content tells the layout: one JSON array, or JSON lines.
  PeekedStream peeked(member.stream, 4096);
  // Both layouts read on through `peeked`, because the look at the head has already taken those
  // bytes from member.stream.
  if (firstByte(peeked.head()) == '[') {
    return readJsonArray(
        member, peeked,
        [&](const json::value& item, ImportEntry& entry) {
          readListen(item, format, context, entry);
        },
        sink);
  }
  LineReader lines(peeked);
  std::string line;
  bool tooLong = false;
  for (;;) {
    auto next = lines.next(line, tooLong);
    if (!next) return next.error();
    if (!*next) return {};
    // Blank lines make no entry, though a line that was too long is still reported.
    if (!tooLong && firstByte(line) == 0) continue;
    ImportEntry entry;
    entry.number = lines.lineNumber();
    if (tooLong) {
      entry.skipped = kLineTooLong;
    } else {
      // With an error code, parse() reports a malformed line without throwing, so one bad line
      // costs one entry and reading goes on.
      boost::system::error_code failed;
      json::value value = json::parse(line, failed);
      if (failed) {
        entry.skipped = kBadJson;
      } else {
        readListen(value, format, context, entry);
      }
    }
    if (Status sunk = sink(std::move(entry)); !sunk) return sunk;
  }
}

// The ending is compared with case, and both readers share this test, so only the content tells
// their files apart.
bool wantsJson(std::string_view path) {
  return path.ends_with(".jsonl") || path.ends_with(".json") || path.ends_with(".ndjson");
}

// Counts the quoted key without parsing, so listens that readListen() later skips are counted too.
std::uint64_t countListens(std::string_view text) {
  return countOccurrences(text, "\"track_metadata\"");
}

// Judges only the head it is given: both keys must appear there, in either order. A blank head is
// accepted.
bool recognisesListenBrainz(std::string_view head) {
  const char first = firstByte(head);
  if (first == 0) return true;
  if (first != '{' && first != '[') return false;
  // An empty array is a history without listens.
  if (first == '[' && head.find("track_metadata") == std::string_view::npos) {
    // "[ ]" passes, while an array holding something other than listens doesn't.
    auto rest = head.substr(head.find('[') + 1);
    return firstByte(rest) == ']';
  }
  return head.find("\"track_metadata\"") != std::string_view::npos &&
         head.find("\"listened_at\"") != std::string_view::npos;
}

// Apart from a blank head, this is the ListenBrainz test plus one more key, so such a head
// satisfies both readers. An empty array has no such key and is left to ListenBrainz.
bool recognisesTunelark(std::string_view head) {
  if (firstByte(head) == 0) return true;
  return recognisesListenBrainz(head) && head.find("\"tunelark\"") != std::string_view::npos;
}

// The format passed on sets the default source and makes readListen() ignore any "tunelark"
// member.
Status readListenBrainz(Member& member, const ReadContext& context, const EntrySink& sink) {
  return readListens(member, Format::kListenBrainz, context, sink);
}

Status readTunelarkExport(Member& member, const ReadContext& context, const EntrySink& sink) {
  return readListens(member, Format::kTunelark, context, sink);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const FormatReader& listenBrainzReader() {
  static const FormatReader reader{"ListenBrainz export", wantsJson, recognisesListenBrainz,
                                   countListens, readListenBrainz};
  return reader;
}

const FormatReader& tunelarkReader() {
  static const FormatReader reader{"tunelark export", wantsJson, recognisesTunelark, countListens,
                                   readTunelarkExport};
  return reader;
}

}  // namespace tunelark::imports
