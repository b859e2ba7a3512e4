#include "ingest/now_playing.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "ingest/navidrome.h"
#include "ingest/scrobbles.h"

namespace tunelark::ingest {
namespace {

std::string keyOf(std::string_view userUuid) { return "nowplaying:" + std::string(userUuid); }

}  // namespace

void CacheNowPlaying::setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                                    std::chrono::seconds lifetime) {
  boost::json::object object;
  object["track"] = playing.Track;
  object["artist"] = playing.Artist;
  object["album"] = playing.Album;
  object["duration"] = playing.Duration;
  object["source"] = playing.Source;
  object["reported_at"] = store::formatSqlTime(playing.ReportedAt);
  cache_.setRedisValTtl(keyOf(userUuid), boost::json::serialize(object), lifetime);
}

void CacheNowPlaying::clearNowPlaying(std::string_view userUuid) {
  cache_.deleteRedisKey(keyOf(userUuid));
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
  NowPlaying playing{textOf("track"), textOf("artist"), textOf("album"), 0, textOf("source"), {}};
  if (const auto* duration = object.if_contains("duration"); duration && duration->is_int64()) {
    playing.Duration = duration->as_int64();
  }
  auto reported = store::parseSqlTime(textOf("reported_at"));
  if (!reported) return std::nullopt;
  playing.ReportedAt = *reported;
  return playing;
}

void reportNavidromeNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                               std::string_view linkedName,
                               const std::vector<NavidromeNowPlaying>& entries) {
  if (entries.empty()) {
    store.clearNowPlaying(userUuid);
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
                      {chosen->Title, chosen->Artist, chosen->Album, chosen->Duration,
                       std::string(kSourceNavidrome), std::chrono::system_clock::now()},
                      kPolledNowPlayingLifetime);
}

}  // namespace tunelark::ingest
