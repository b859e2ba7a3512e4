// Spotify's extended streaming history: JSON arrays of plays (Streaming_History_Audio_*.json),
// as the archive Spotify mails or as the files themselves, read one play at a time. Plays shorter
// than 30 s are skipped, as Spotify's own recently-played list does; a play whose track name is
// null is a podcast episode or a video and is skipped as "no track". A play marked `skipped` that
// lasted 30 s or more is kept: the flag only says the listener moved on before the end.
#include <algorithm>

#include <boost/json/value.hpp>

#include "base/rfc3339.h"
#include "imports/entry_readers.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;
using namespace entry_rules;

std::string textOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

void readPlay(const json::value& value, const ReadContext& context, ImportEntry& entry) {
  if (!value.is_object()) {
    entry.skipped = kBadJson;
    return;
  }
  const json::object& play = value.get_object();
  const json::value* played = play.if_contains("ms_played");
  std::int64_t ms = 0;
  if (played != nullptr && played->is_int64()) ms = played->get_int64();
  if (played != nullptr && played->is_uint64()) ms = INT64_MAX;
  if (ms < kShortestPlayMs) {
    entry.skipped = kTooShort;
    return;
  }
  ingest::ListenRecord record;
  record.userUuid = context.userUuid;
  record.source = formatName(Format::kSpotify);
  record.track = textOf(play, "master_metadata_track_name");
  if (record.track.empty()) {
    entry.skipped = kNoTrack;
    return;
  }
  std::string artist = textOf(play, "master_metadata_album_artist_name");
  if (!artist.empty())
    record.artists.push_back(ingest::ListenArtist{std::move(artist), "", "", ""});
  record.album = textOf(play, "master_metadata_album_album_name");
  record.trackSpotifyId = spotifyIdOf(textOf(play, "spotify_track_uri"));
  // The time the play ended; the listen began ms_played before it (no play lasts ten days).
  ms = std::min<std::int64_t>(ms, 10LL * 24 * 3600 * 1000);
  auto ended = parseRfc3339Instant(textOf(play, "ts"));
  auto began =
      ended ? listenTime(*ended - std::chrono::milliseconds(ms), context.now) : std::nullopt;
  if (!began) {
    entry.skipped = kBadTime;
    return;
  }
  record.listenedAt = *began;
  if (std::string_view missing = missingName(record); !missing.empty()) {
    entry.skipped = missing;
    return;
  }
  entry.record = std::move(record);
}

bool wantsMember(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.starts_with("Streaming_History_Audio") && name.ends_with(".json");
}

bool recognises(std::string_view head) {
  const char first = firstByte(head);
  if (first == 0) return true;
  if (first != '[') return false;
  return head.find("\"ms_played\"") != std::string_view::npos ||
         firstByte(head.substr(head.find('[') + 1)) == ']';
}

std::uint64_t countPlays(std::string_view text) { return countOccurrences(text, "\"ms_played\""); }

Status readHistory(Member& member, const ReadContext& context, const EntrySink& sink) {
  return readJsonArray(
      member, member.stream,
      [&](const json::value& item, ImportEntry& entry) { readPlay(item, context, entry); }, sink);
}

}  // namespace

const FormatReader& spotifyReader() {
  static const FormatReader reader{"Spotify streaming history", wantsMember, recognises, countPlays,
                                   readHistory};
  return reader;
}

}  // namespace tunelark::imports
