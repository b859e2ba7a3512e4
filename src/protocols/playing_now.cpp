#include "protocols/playing_now.h"

#include <string>

#include "ingest/listen_bounds.h"
#include "ingest/now_playing.h"

namespace tunelark::protocols {
namespace {

std::string textMember(const boost::json::object& object, const char* key) {
  const auto* member = object.if_contains(key);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

}  // namespace

void setPlayingNow(store::Cache& cache, std::string_view userUuid,
                   const boost::json::object& trackMetadata,
                   std::optional<std::chrono::seconds> length, std::string_view source,
                   WallTime at) {
  // A length beyond a day is no track's; kept as the unknown one rather than for ever.
  const std::int64_t seconds = length ? ingest::trackLength(length->count()) : 0;
  const std::chrono::seconds lifetime =
      seconds > 0 ? std::chrono::seconds(seconds) : kPlayingNowUnknownLength;
  ingest::NowPlaying playing{textMember(trackMetadata, "track_name"),
                             textMember(trackMetadata, "artist_name"),
                             textMember(trackMetadata, "release_name"),
                             seconds,
                             std::string(source),
                             at,
                             trackMetadata};
  ingest::CacheNowPlaying(cache).setNowPlaying(userUuid, playing, lifetime);
}

std::optional<boost::json::object> getPlayingNow(store::Cache& cache, std::string_view userUuid) {
  auto playing = ingest::CacheNowPlaying(cache).getNowPlaying(userUuid);
  if (!playing) return std::nullopt;
  return ingest::trackMetadataOf(*playing);
}

}  // namespace tunelark::protocols
