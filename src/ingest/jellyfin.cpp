#include "ingest/jellyfin.h"

#include <charconv>
#include <chrono>

#include "base/log.h"
#include "http/json.h"
#include "ingest/listen_bounds.h"
#include "ingest/listen_record.h"
#include "ingest/scrobbles.h"

namespace tunelark::ingest {
namespace {

// One decimal integer with an optional sign at the front of `text`, which is advanced past it.
std::optional<std::int64_t> readInteger(std::string_view& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(end - text.data());
  return value;
}

// The webhook plugin puts a backslash before every '"' of the item's name before the name
// reaches the template or its "send all properties" JSON. A template that inserts the name
// unescaped ({{{Name}}}) thereby gets valid JSON, and its decoded name never holds a
// backslash before a quote; the JSON form escapes the backslash as well, so there the
// decoded name holds it, and taking one backslash off before each quote gives the real name.
std::string withoutPluginQuoteEscapes(const std::string& name) {
  // One pass: a body may hold a name of nothing but escaped quotes.
  std::string real;
  real.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '"') continue;
    real += name[i];
  }
  return real;
}

}  // namespace

Result<JellyfinRequest> decodeJellyfinRequest(std::string_view body) {
  auto object = http::decodeJson(body);
  if (!object) return object.error();
  JellyfinRequest jf;
  http::RecordReader reader(*object);
  reader.text("Album", jf.Album)
      .text("Artist", jf.Artist)
      .text("ClientName", jf.ClientName)
      .text("DeviceId", jf.DeviceID)
      .text("DeviceName", jf.DeviceName)
      .boolean("IsAutomated", jf.IsAutomated)
      .boolean("IsPaused", jf.IsPaused)
      .text("ItemId", jf.ItemID)
      .text("ItemType", jf.ItemType)
      .text("MediaSourceId", jf.MediaSourceID)
      .text("Name", jf.Name)
      .text("NotificationType", jf.NotificationType)
      .text("Overview", jf.Overview)
      .text("PlaybackPosition", jf.PlaybackPosition)
      .integer("PlaybackPositionTicks", jf.PlaybackPositionTicks)
      .text("Provider_musicbrainzalbum", jf.ProviderMusicbrainzalbum)
      .text("Provider_musicbrainzalbumartist", jf.ProviderMusicbrainzalbumartist)
      .text("Provider_musicbrainzartist", jf.ProviderMusicbrainzartist)
      .text("Provider_musicbrainzreleasegroup", jf.ProviderMusicbrainzreleasegroup)
      .text("Provider_musicbrainztrack", jf.ProviderMusicbrainztrack)
      .text("RunTime", jf.RunTime)
      .integer("RunTimeTicks", jf.RunTimeTicks)
      .text("ServerId", jf.ServerID)
      .text("ServerName", jf.ServerName)
      .text("ServerUrl", jf.ServerURL)
      .text("ServerVersion", jf.ServerVersion)
      .text("Timestamp", jf.Timestamp)
      .text("UserId", jf.UserID)
      .text("Username", jf.Username)
      .text("UtcTimestamp", jf.UtcTimestamp)
      .integer("Year", jf.Year);
  if (!reader.ok()) return Error{reader.failure()};
  jf.Name = withoutPluginQuoteEscapes(jf.Name);
  return jf;
}

std::int64_t timestampToSeconds(std::string_view timestamp) {
  std::string_view rest = timestamp;
  auto hours = readInteger(rest);
  if (!hours || !rest.starts_with(':')) return 0;
  rest.remove_prefix(1);
  auto minutes = readInteger(rest);
  if (!minutes || !rest.starts_with(':')) return 0;
  rest.remove_prefix(1);
  auto seconds = readInteger(rest);
  if (!seconds) return 0;
  // Values far beyond any track length would overflow; they are not a length at all.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  // Compared on both sides rather than through std::abs, which overflows on the most negative
  // value.
  auto outOfRange = [](std::int64_t value) { return value > kLimit || value < -kLimit; };
  if (outOfRange(*hours) || outOfRange(*minutes) || outOfRange(*seconds)) return 0;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

DedupKey jellyfinDedupKey(std::string_view userUuid, const JellyfinRequest& jf) {
  std::string identity = jf.UserID + ":" + jf.Name + ":" + jf.Artist + ":" + jf.Album + ":" +
                         jf.ServerID + std::string(userUuid);
  return DedupKey{getMd5(identity), std::chrono::seconds(timestampToSeconds(jf.RunTime))};
}

Result<std::optional<DedupKey>> ParseJellyfinInput(store::Cache& cache, std::string_view userUUID,
                                                   const JellyfinRequest& jf,
                                                   const std::optional<std::string>& ip,
                                                   store::Transaction& tx, const WallClock& now) {
  if (cache.getRedisKeyExists(jellyfinDedupKey(userUUID, jf).key)) {
    return std::optional<DedupKey>();
  }
  auto stored = storeJellyfinListen(userUUID, jf, ip, tx, now);
  if (!stored) return stored.error();
  if (stored->stored.outcome != ListenOutcome::kStored) return std::optional<DedupKey>();
  return std::optional<DedupKey>(std::move(stored->key));
}

Result<KeyedListen> storeJellyfinListen(std::string_view userUUID, const JellyfinRequest& jf,
                                        const std::optional<std::string>& ip,
                                        store::Transaction& tx, const WallClock& now) {
  DedupKey key = jellyfinDedupKey(userUUID, jf);
  if (jf.ItemType != "Audio") return Error{"Media type not audio"};
  if (jf.Artist.empty()) return Error{"Missing artist data"};
  if (jf.Album.empty()) return Error{"Missing album data"};
  if (jf.Name.empty()) return Error{"Missing track data"};

  ListenRecord record;
  record.userUuid = std::string(userUUID);
  record.listenedAt = now();
  record.artists = {ListenArtist{jf.Artist, jf.ProviderMusicbrainzartist, "", ""}};
  record.album = jf.Album;
  record.albumMbid = jf.ProviderMusicbrainzalbum;
  record.track = jf.Name;
  record.trackMbid = jf.ProviderMusicbrainztrack;
  record.durationSeconds = trackLength(timestampToSeconds(jf.RunTime));
  record.source = kSourceJellyfin;
  record.client = jf.ClientName;
  record.ip = ip;
  record.stamp = Stamp::kArrival;
  record.receivedAt = record.listenedAt;
  auto stored = storeListen(tx, record);
  if (const auto* failure = std::get_if<ListenFailure>(&stored)) {
    switch (failure->step) {
      case ListenStep::kArtist:
      case ListenStep::kAlbumArtist:
        return failure->cause.withMessage("Failed to map artist");
      case ListenStep::kAlbum:
        return failure->cause.withMessage("Failed to map album");
      default:
        return failure->cause.withMessage("Failed to map track");
    }
  }
  return KeyedListen{std::move(key), std::get<StoredListen>(std::move(stored))};
}

}  // namespace tunelark::ingest
