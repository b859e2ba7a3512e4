#include "ingest/now_playing.h"

#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "ingest/jellyfin.h"
#include "ingest/listen_bounds.h"
#include "ingest/navidrome.h"
#include "ingest/scrobbles.h"

namespace tunelark::ingest {
namespace {

std::string keyOf(std::string_view userUuid) { return "nowplaying:" + std::string(userUuid); }

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::chrono::seconds kUnknownRemainder{600};

// The client's track_metadata with its names cut as a listen's are.
boost::json::object withNamesCut(boost::json::object metadata) {
  for (const char* key : {"artist_name", "track_name", "release_name"}) {
    if (auto* name = metadata.if_contains(key); name && name->is_string()) {
      *name = cutName(name->get_string());
    }
  }
  if (auto* info = metadata.if_contains("additional_info"); info && info->is_object()) {
    if (auto* names = info->get_object().if_contains("artist_names"); names && names->is_array()) {
      for (auto& name : names->get_array()) {
        if (name.is_string()) name = cutName(name.get_string());
      }
    }
  }
  return metadata;
}

}  // namespace

void CacheNowPlaying::setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                                    std::chrono::seconds lifetime) {
  boost::json::object object;
  // Every name is cut as a listen's is, before the public profile shows it.
  object["track"] = cutName(playing.Track);
  object["artist"] = cutName(playing.Artist);
  object["album"] = cutName(playing.Album);
  object["duration"] = playing.Duration;
  object["source"] = playing.Source;
  object["reported_at"] = store::formatSqlTime(playing.ReportedAt);
  if (!playing.Metadata.empty()) object["track_metadata"] = withNamesCut(playing.Metadata);
  cache_.setRedisValTtl(keyOf(userUuid), boost::json::serialize(object), lifetime);
}

// Read, then removed: a report that lands between the two is lost, and the next one of its
// source (a client's next track, the next poll) brings it back.
void CacheNowPlaying::clearNowPlaying(std::string_view userUuid, std::string_view source) {
  auto playing = getNowPlaying(userUuid);
  if (playing && playing->Source == source) cache_.deleteRedisKey(keyOf(userUuid));
}

std::optional<NowPlaying> CacheNowPlaying::getNowPlaying(std::string_view userUuid) {
  std::string text = cache_.getRedisVal(keyOf(userUuid));
  if (text.empty()) return std::nullopt;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  auto textOf = [&](const char* key) -> std::string {
    const auto* member = object.if_contains(key);
    return member && member->is_string() ? std::string(member->as_string()) : std::string();
  };
  NowPlaying playing{
      textOf("track"), textOf("artist"), textOf("album"), 0, textOf("source"), {}, {}};
  if (const auto* duration = object.if_contains("duration"); duration && duration->is_int64()) {
    playing.Duration = duration->as_int64();
  }
  auto reported = store::parseSqlTime(textOf("reported_at"));
  if (!reported) return std::nullopt;
  playing.ReportedAt = *reported;
  if (const auto* metadata = object.if_contains("track_metadata");
      metadata && metadata->is_object()) {
    playing.Metadata = metadata->as_object();
  }
  return playing;
}

boost::json::object trackMetadataOf(const NowPlaying& playing) {
  if (!playing.Metadata.empty()) return playing.Metadata;
  boost::json::object info;
  // A duration no track has (a server may send any number) is left out rather than overflow.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  if (playing.Duration > 0 && playing.Duration <= kLongest) {
    info["duration_ms"] = playing.Duration * 1000;
  }
  info["submission_client"] = playing.Source;
  boost::json::object metadata;
  metadata["artist_name"] = playing.Artist;
  metadata["track_name"] = playing.Track;
  if (!playing.Album.empty()) metadata["release_name"] = playing.Album;
  metadata["additional_info"] = std::move(info);
  return metadata;
}

void reportNavidromeNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                               std::string_view linkedName,
                               const std::vector<NavidromeNowPlaying>& entries, WallTime at) {
  if (entries.empty()) {
    store.clearNowPlaying(userUuid, kSourceNavidrome);
    return;
  }
  const NavidromeNowPlaying* chosen = &entries.front();
  for (const auto& entry : entries) {
    if (entry.Username == linkedName) {
      chosen = &entry;
      break;
    }
  }
  store.setNowPlaying(userUuid,
                      {chosen->Title,
                       chosen->Artist,
                       chosen->Album,
                       chosen->Duration,
                       std::string(kSourceNavidrome),
                       at,
                       {}},
                      kPolledNowPlayingLifetime);
}

void reportJellyfinNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                              const JellyfinRequest& event, WallTime at) {
  const std::string& type = event.NotificationType;
  if (type == "PlaybackStop" || (type == "PlaybackProgress" && event.IsPaused)) {
    store.clearNowPlaying(userUuid, kSourceJellyfin);
    return;
  }
  if ((type != "PlaybackStart" && type != "PlaybackProgress") || event.IsPaused) return;
  if (event.Name.empty() || event.Artist.empty()) return;
  const std::int64_t length = trackLength(event.RunTimeTicks / kTicksPerSecond);
  std::int64_t position =
      event.PlaybackPositionTicks > 0 ? event.PlaybackPositionTicks / kTicksPerSecond : 0;
  std::chrono::seconds lifetime = kUnknownRemainder;
  if (length > 0 && position < length) lifetime = std::chrono::seconds(length - position);
  store.setNowPlaying(
      userUuid,
      {event.Name, event.Artist, event.Album, length, std::string(kSourceJellyfin), at, {}},
      lifetime);
}

}  // namespace tunelark::ingest
