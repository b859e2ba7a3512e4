#include "ingest/now_playing_route.h"

#include "http/json.h"
#include "http/responses.h"

namespace tunelark::ingest {

boost::json::object toJson(const std::optional<NowPlaying>& playing) {
  boost::json::object object;
  if (!playing) {
    object["playing"] = nullptr;
    return object;
  }
  boost::json::object entry;
  entry["track"] = playing->Track;
  entry["artist"] = playing->Artist;
  entry["album"] = playing->Album;
  entry["duration"] = playing->Duration;
  entry["source"] = playing->Source;
  entry["reported_at"] = http::formatTime(playing->ReportedAt);
  object["playing"] = std::move(entry);
  return object;
}

http::Response getNowPlaying(NowPlayingStore& store, const http::Request& /*request*/,
                             const accounts::CustomClaims& /*claims*/, const std::string& reqUser) {
  return http::jsonAnswer(toJson(store.getNowPlaying(reqUser)));
}

}  // namespace tunelark::ingest
