#include "protocols/client_endpoints.h"

#include <boost/json/object.hpp>

#include "accounts/users.h"
#include "http/responses.h"
#include "protocols/audioscrobbler.h"
#include "protocols/listenbrainz.h"
#include "protocols/playing_now.h"

namespace tunelark::protocols {

http::Response getClientSettings(store::Database& db, const LastFm& lastFm,
                                 const accounts::CustomClaims& claims) {
  auto user = accounts::getUserByUsername(db, claims.Username);
  if (!user || user->UUID.empty()) return http::throwOkError("Failed to fetch user information");
  LastFmCredentials keys = lastFm.credentials(user->UUID, user->Token);
  return http::jsonAnswer(boost::json::object{
      {"username", user->Username},
      {"password", user->Token},
      {"listenbrainz", std::string(kListenBrainzRoot) + "/"},
      {"lastfm", std::string(kLastFmRoot) + "/"},
      {"lastfm_api_key", keys.apiKey},
      {"lastfm_api_secret", keys.apiSecret},
      {"audioscrobbler", std::string(kAudioscrobblerRoot) + "/"},
  });
}

http::Response getPlayingNow(store::Database& db, store::Cache& cache,
                             const http::Request& request) {
  auto user = accounts::getUserByUsername(db, request.pathVariable("username"));
  if (!user || user->UUID.empty()) return http::throwOkError("Invalid Username");
  auto playing = protocols::getPlayingNow(cache, user->UUID);
  return http::jsonAnswer(boost::json::object{
      {"playing_now", playing ? boost::json::value(std::move(*playing)) : boost::json::value()}});
}

}  // namespace tunelark::protocols
