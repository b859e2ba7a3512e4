#include "protocols/playing_now.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tunelark::protocols {
namespace {

std::string playingNowKey(std::string_view userUuid) {
  return "playing_now:" + std::string(userUuid);
}

}  // namespace

void setPlayingNow(store::Cache& cache, std::string_view userUuid,
                   const boost::json::object& trackMetadata,
                   std::optional<std::chrono::seconds> length) {
  std::chrono::seconds lifetime = kPlayingNowUnknownLength;
  // A length beyond a day is no track's; kept as the unknown one rather than for ever.
  if (length && *length > std::chrono::seconds(0) && *length <= std::chrono::hours(24)) {
    lifetime = *length;
  }
  cache.setRedisValTtl(playingNowKey(userUuid), boost::json::serialize(trackMetadata), lifetime);
}

std::optional<boost::json::object> getPlayingNow(store::Cache& cache, std::string_view userUuid) {
  std::string stored = cache.getRedisVal(playingNowKey(userUuid));
  if (stored.empty()) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(stored, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

}  // namespace tunelark::protocols
