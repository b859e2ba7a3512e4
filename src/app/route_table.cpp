#include "app/route_table.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_endpoints.h"
#include "accounts/auth_guards.h"
#include "accounts/password_reset.h"
#include "accounts/shared_limiter.h"
#include "app/health_endpoints.h"
#include "app/pool_answer.h"
#include "app/route_rows.h"
#include "http/outbound_bound.h"
#include "http/static_handlers.h"
#include "imports/import_routes.h"
#include "ingest/ingress.h"
#include "ingest/navidrome.h"
#include "ingest/now_playing.h"
#include "ingest/now_playing_route.h"
#include "ingest/spotify.h"
#include "protocols/audioscrobbler.h"
#include "protocols/client_endpoints.h"
#include "protocols/lastfm.h"
#include "protocols/listenbrainz.h"
#include "reads/activity.h"
#include "reads/catalogue_pages.h"
#include "reads/charts.h"
#include "reads/history.h"
#include "reads/listen_deletion.h"
#include "reads/period_charts.h"
#include "reads/period_counts.h"
#include "reads/server_info.h"
#include "reads/settings_endpoints.h"
#include "reads/statistics.h"

namespace tunelark::app {

http::Router buildRouter(Components& c) {
  RouteRows rows(c);
  auto& limiters = c.limiters;
  const auto address = rows.clientAddress();
  const auto share = rows.clientShare();
  const auto unlimited = Limit::unlimited();

  // The catalogue pages: public, with the caller's own counts when a token is shown.
  auto cataloguePage = [&c, &rows, &limiters](reads::CatalogueList list) {
    return rows.open(limiters.light, [&c, list](const http::Request& request) {
      return reads::getCatalogueListRoute(c.db, c.settings.JwtToken, request, list, c.wallClock());
    });
  };
  auto topListeners = [&c, &rows, &limiters](reads::ListenedEntity entity) {
    return rows.open(limiters.light, [&c, entity](const http::Request& request) {
      return reads::getTopUsersRoute(c.db, request, entity);
    });
  };
  auto nowPlaying = std::make_shared<ingest::CacheNowPlaying>(c.cache);

  // The limiters that a client must not multiply by spreading its requests over instances:
  // password guessing and reset mail. Shared by every instance through the cache and kept per
  // client address, so their allowances are above what one person behind a shared address
  // needs; inside the per-connection limiter, which stays as it was.
  auto login = std::make_shared<accounts::SharedLimiter>(c.cache, "login", 0.5, 30);
  auto sendReset = std::make_shared<accounts::SharedLimiter>(c.cache, "sendreset", 1.0 / 30, 10);
  auto resetPassword = std::make_shared<accounts::SharedLimiter>(c.cache, "resetpassword", 0.5, 30);

  auto ingress = rows.ingestKey(
      limiters.light, [&c, address](const http::Request& request, const std::string& userUuid) {
        return ingest::handleIngress(c.db, c.cache, request, userUuid, address(request),
                                     c.wallClock, c.monotonicClock);
      });

  // The outside clients' protocols: the 16-byte client address of a request, or empty.
  auto addressOf = [&proxies = c.reverseProxies](const http::Request& request) {
    return http::getUserIp(request, proxies);
  };
  auto lastFm = std::make_shared<protocols::LastFm>(c.clientBackend, c.settings.JwtToken, addressOf,
                                                    c.wallClock);
  auto scrobblerSessions =
      std::make_shared<protocols::SessionKeys>(c.settings.JwtToken, "audioscrobbler-1.2");

  // Tried in this order; the first route whose path and method match wins.
  std::vector<http::ApiRoute> api = {
      {"POST", "/ingress/jellyfin", ingress},
      {"POST", "/ingress/multiscrobbler", ingress},
      {"GET", "/user", rows.jwt(limiters.light, accounts::getUser)},
      {"PATCH", "/user", rows.jwt(limiters.light, accounts::patchUser, address)},
      {"POST", "/user/navidrome", rows.jwt(callsOut(limiters.light), ingest::postNavidrome)},
      {"DELETE", "/user/navidrome", rows.jwt(limiters.light, ingest::deleteNavidrome)},
      {"GET", "/user/spotify", rows.jwt(limiters.light, ingest::getSpotifyClientID)},
      {"DELETE", "/user/spotify", rows.jwt(limiters.light, ingest::deleteSpotify)},
      {"GET", "/user/{uuid}/scrobbles", rows.jwtListens(unlimited, reads::getScrobbles)},
      {"GET", "/config", rows.admin(limiters.standard, reads::getConfig)},
      {"POST", "/config",
       rows.admin(limiters.standard,
                  [&c](const http::Request& request, const std::string& user) {
                    return reads::postConfig(c.db, c.cache, c.secrets, request, user);
                  })},
      {"GET", "/stats",
       rows.open(limiters.light,
                 [&c](const http::Request&) { return reads::handleStats(c.statistics); })},
      {"GET", "/profile/{username}", rows.openListens(limiters.light, reads::getProfile)},
      {"GET", "/profile/{username}/playing-now",
       rows.openListens(limiters.light,
                        [&c](const http::Request& request) {
                          return protocols::getPlayingNow(c.db, c.cache, request);
                        })},
      {"GET", "/user/clients",
       http::limitMiddleware(
           accounts::jwtMiddleware(
               [&c, lastFm](const http::Request&, const accounts::CustomClaims& claims,
                            const std::string&) {
                 return protocols::getClientSettings(c.db, *lastFm, claims);
               },
               c.settings.JwtToken, c.wallClock),
           limiters.light, c.reverseProxies)},
      {"GET", "/artists/top/{uuid}",
       rows.openListens(limiters.light, reads::getArtists, rows.wallTime())},
      {"GET", "/artists/{uuid}", rows.open(limiters.light, reads::getArtist)},
      {"GET", "/albums/top/{uuid}",
       rows.openListens(limiters.light, reads::getArtists, rows.wallTime())},
      {"GET", "/albums/{uuid}", rows.open(limiters.light, reads::getAlbum)},
      {"GET", "/tracks/top/{uuid}",
       rows.openListens(limiters.light, reads::getTracks, rows.wallTime())},
      {"GET", "/tracks/{uuid}", rows.open(limiters.light, reads::getTrack)},
      {"GET", "/tracks/{uuid}/top", rows.open(limiters.light, reads::getTopUsersForTrack)},
      {"GET", "/albums/chart/{uuid}",
       rows.openListens(limiters.light, reads::getAlbumChart, rows.wallTime())},
      {"GET", "/artists/{uuid}/albums", cataloguePage(reads::CatalogueList::kArtistAlbums)},
      {"GET", "/artists/{uuid}/tracks", cataloguePage(reads::CatalogueList::kArtistTracks)},
      {"GET", "/albums/{uuid}/tracks", cataloguePage(reads::CatalogueList::kAlbumTracks)},
      {"GET", "/artists/{uuid}/top", topListeners(reads::ListenedEntity::kArtist)},
      {"GET", "/albums/{uuid}/top", topListeners(reads::ListenedEntity::kAlbum)},
      {"GET", "/user/{uuid}/activity",
       rows.jwtListens(limiters.light, reads::getActivity, rows.wallTime())},
      {"GET", "/user/{uuid}/playing",
       rows.jwtListens(
           limiters.light,
           [nowPlaying](const http::Request& request, const accounts::CustomClaims& claims,
                        const std::string& reqUuid) {
             return ingest::getNowPlaying(*nowPlaying, request, claims, reqUuid);
           })},
      {"DELETE", "/scrobbles/{uuid}", rows.jwt(limiters.light, reads::deleteScrobbleRoute)},
      {"POST", "/imports", rows.jwt(limiters.standard, imports::postImport)},
      {"GET", "/imports/{uuid}", rows.jwt(limiters.light, imports::getImport)},
      {"GET", "/export", rows.jwt(limiters.standard, imports::getExport)},
      {"POST", "/register", rows.open(callsOut(limiters.heavy), accounts::handleRegister, address)},
      {"POST", "/login",
       rows.open(limiters.standard, accounts::sharedLimitMiddleware(
                                        [&c, share](const http::Request& request) {
                                          return accounts::handleLogin(c.accounts, request,
                                                                       share(request));
                                        },
                                        login, share))},
      {"POST", "/sendreset",
       rows.open(limiters.heavy,
                 accounts::sharedLimitMiddleware(http::outboundMiddleware(
                                                     [&c, address](const http::Request& request) {
                                                       return accounts::handleSendReset(
                                                           c.reset, request, address(request));
                                                     },
                                                     c.outbound, c.reverseProxies),
                                                 sendReset, share))},
      {"POST", "/resetpassword",
       rows.open(limiters.heavy, accounts::sharedLimitMiddleware(
                                     [&c, share](const http::Request& request) {
                                       return accounts::handleResetPassword(c.accounts, request,
                                                                            share(request));
                                     },
                                     resetPassword, share))},
      {"GET", "/serverinfo",
       rows.open(unlimited,
                 [&c](const http::Request&) { return reads::getServerInfo(c.cache, c.db); }),
       nullptr,
       [&c](const http::Request&, EventLoop& loop,
            std::function<void(std::optional<http::Response>)> done) {
         reads::cachedServerInfoSoon(c.asyncCache, loop, std::move(done));
       }},
      {"POST", "/refresh", rows.open(limiters.standard, accounts::handleTokenRefresh)},
      {"", "/link/spotify", rows.open(callsOut(limiters.light), ingest::postSpotifyReponse)},
  };

  // ListenBrainz under its own root and at the server's, where ListenBrainz has it and where
  // clients given the bare address send; a method a route does not take is answered in
  // ListenBrainz's words, as are the paths of neither route (the prefix rows below).
  auto listenBrainz =
      std::make_shared<protocols::ListenBrainzServices>(protocols::ListenBrainzServices{
          c.db, c.cache, limiters.light, c.wallClock, c.reverseProxies});
  const Limit paced = showsAllowance(limiters.light);
  auto listenBrainzRow = [&rows, paced, listenBrainz](auto handler) {
    return rows.open(paced, [listenBrainz, handler](const http::Request& request) {
      return handler(*listenBrainz, request);
    });
  };
  const auto listenBrainzRefusal = rows.open(paced, protocols::listenBrainzNotAllowed);
  const auto submitListens = listenBrainzRow(
      [addressOf](const protocols::ListenBrainzServices& services, const http::Request& request) {
        return protocols::submitListens(services, request, addressOf(request));
      });
  const auto validateToken = listenBrainzRow(protocols::validateToken);
  const auto userListens = listenBrainzRow(protocols::userListens);
  const auto userPlayingNow = listenBrainzRow(protocols::userPlayingNow);
  for (const std::string& root : {std::string(protocols::kListenBrainzRoot), std::string()}) {
    std::vector<http::ApiRoute> listenBrainzRows = {
        {"POST", "/1/submit-listens", submitListens},
        {"", "/1/submit-listens", listenBrainzRefusal},
        {"GET", "/1/validate-token", validateToken},
        {"HEAD", "/1/validate-token", validateToken},
        {"", "/1/validate-token", listenBrainzRefusal},
        {"GET", "/1/user/{user}/listens", userListens},
        {"HEAD", "/1/user/{user}/listens", userListens},
        {"", "/1/user/{user}/listens", listenBrainzRefusal},
        {"GET", "/1/user/{user}/playing-now", userPlayingNow},
        {"HEAD", "/1/user/{user}/playing-now", userPlayingNow},
        {"", "/1/user/{user}/playing-now", listenBrainzRefusal},
    };
    for (auto& row : listenBrainzRows) {
      row.root = root;
      row.trailingSlash = http::TrailingSlash::kServed;
      api.push_back(std::move(row));
    }
  }
  const auto listenBrainzElsewhere = rows.open(paced, protocols::listenBrainzNotFound);

  const Settings& settings = c.settings;
  auto audioscrobbler = http::limitMiddleware(
      [&c, scrobblerSessions, addressOf](const http::Request& request) {
        return protocols::handleAudioscrobbler({c.clientBackend, *scrobblerSessions, addressOf,
                                                c.wallClock, c.settings.tunelarkDomain},
                                               request);
      },
      limiters.light, c.reverseProxies);
  // The front-end is pages to read: a write that reaches it was meant for an API the server
  // does not have there, and must not be told yes with a page.
  auto frontEnd = [spa = http::spaHandler(settings.FrontendDirectory + "/build", "index.html")](
                      const http::Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return spa(request);
    http::Response notAllowed;
    notAllowed.status = 405;
    notAllowed.headers.set("Allow", "GET, HEAD");
    return notAllowed;
  };
  auto lastFmApi = [lastFm, frontEnd,
                    limited = http::limitMiddleware(
                        [lastFm](const http::Request& request) { return lastFm->handle(request); },
                        limiters.light, c.reverseProxies)](const http::Request& request) {
    // "/2.0" begins other paths too ("/2.0x"), which stay the front-end's.
    std::string_view path = request.path;
    if (path.starts_with("/2.0") && path != "/2.0" && path != "/2.0/") return frontEnd(request);
    return limited(request);
  };
  // Each outside protocol under its own root, before "/api", which "/apis" begins with.
  std::vector<http::PrefixRoute> prefixes = {
      {std::string(protocols::kListenBrainzRoot) + "/", listenBrainzElsewhere},
      {std::string(protocols::kListenBrainzApi), listenBrainzElsewhere},
      {std::string(protocols::kLastFmRoot), lastFmApi},
      {"/2.0", lastFmApi},
      {std::string(protocols::kAudioscrobblerRoot), audioscrobbler},
      {"/api", nullptr},
      // Never limited: a monitor asks often, from one address.
      {"/healthz", healthHandler(c.db, c.cache)},
      {"/metrics", metricsHandler(c.db)},
      {"/img", http::spaStaticHandler(settings.DataDirectory)},
      {"/docs/", http::apiDocHandler(settings.ApiDocsDirectory, "index.html")},
      {"/docs", http::apiDocRedirectHandler()},
      {"/", frontEnd},
  };
  // Every row's borrows are bounded by the pool's classes. The health check's one statement
  // borrows as a write, so that reads that fill their share do not make it report the
  // database down; Last.fm and Audioscrobbler answer a refusal in their own words.
  for (auto& row : api) row.handler = poolBound(std::move(row.handler));
  for (auto& row : prefixes) {
    if (!row.handler) continue;
    const bool ownWords = row.prefix == protocols::kLastFmRoot || row.prefix == "/2.0" ||
                          row.prefix == protocols::kAudioscrobblerRoot;
    row.handler = poolBound(
        std::move(row.handler),
        row.prefix == "/healthz" ? std::optional(store::BorrowClass::kWrite) : std::nullopt,
        ownWords ? RefusalAnswer::kProtocols : RefusalAnswer::kServers);
  }
  return http::Router(std::move(api), std::move(prefixes));
}

}  // namespace tunelark::app
