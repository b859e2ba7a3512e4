#include "app/route_table.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_endpoints.h"
#include "accounts/password_reset.h"
#include "app/health_endpoints.h"
#include "app/link_wiring.h"
#include "base/log.h"
#include "http/auth_guards.h"
#include "http/client_address.h"
#include "http/client_share.h"
#include "http/ingest_guard.h"
#include "http/outbound_bound.h"
#include "http/responses.h"
#include "http/static_handlers.h"
#include "ingest/ingress.h"
#include "ingest/navidrome.h"
#include "ingest/spotify.h"
#include "platform/http_client.h"
#include "platform/mail.h"
#include "platform/usable_cores.h"
#include "reads/charts.h"
#include "reads/history.h"
#include "reads/server_info.h"
#include "reads/settings_endpoints.h"

namespace tunelark::app {
namespace {

// The account side's long-lived parts. Owned by the handlers that use them (through a
// shared_ptr), so they live exactly as long as the router.
struct AccountWiring {
  AccountWiring(const Settings& settings, store::Database& db, store::Cache& cache,
                platform::SystemMxResolver resolver)
      : tokens{settings.JwtToken, settings.JwtExpiry, settings.RefereshExpiry},
        // Hashing may hold half of the handler threads, waits on outside services a quarter.
        hasher(accounts::PasswordHasher::forHandlerPool(settings.bcryptCost, handlerThreads())),
        outbound(http::outboundBoundFor(handlerThreads())),
        mx(std::move(resolver)),
        secrets(platform::SecretBox::derive(
            settings.credentialsKey.empty() ? settings.JwtToken : settings.credentialsKey)),
        services{db,
                 cache,
                 hasher,
                 mx,
                 tokens,
                 secrets,
                 settings.emailMxCheck ? accounts::MxCheck::kOn : accounts::MxCheck::kOff},
        proxies(settings.ReverseProxies) {}

  // The server runs max(32, 2 x cores) handler threads.
  static unsigned handlerThreads() {
    return std::max(32u, 2 * std::max(2u, platform::usableCores()));
  }

  accounts::TokenSettings tokens;
  accounts::PasswordHasher hasher;
  AdmissionBound outbound;
  platform::SystemMxResolver mx;
  platform::SecretBox secrets;
  accounts::AccountServices services;
  std::vector<std::string> proxies;
};

// The password reset's mail sender, owned by the reset handlers like AccountWiring.
struct ResetWiring {
  ResetWiring(const Settings& settings, accounts::AccountServices& accounts)
      : mailer(http, platform::SendGridOptions{settings.sendgridApiUrl, settings.sendgridApiKey,
                                               settings.mailFromName, settings.mailFromAddress}),
        services{accounts, mailer, settings.tunelarkDomain} {}

  platform::CurlHttpClient http;
  platform::SendGridMailer mailer;
  accounts::ResetServices services;
};

// The caller's address for the account and scrobble rows; nothing (NULL) when it does not
// parse.
std::optional<std::string> clientAddress(const http::Request& request,
                                         const std::vector<std::string>& reverseProxies) {
  std::string bytes = http::getUserIp(request, reverseProxies);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

http::Router buildRouter(const Services& services) {
  auto& db = services.db;
  auto& cache = services.cache;
  const auto& settings = services.settings;

  auto resolver = platform::SystemMxResolver::create(settings.dnsResolver);
  if (!resolver) fatal(resolver.error().message, 1);
  auto wiring = std::make_shared<AccountWiring>(settings, db, cache, std::move(*resolver));
  auto links = std::make_shared<LinkWiring>(settings, db, cache);
  // Refers to the account wiring: its handler holds both.
  auto reset = std::make_shared<ResetWiring>(settings, wiring->services);
  auto& limiters = services.limiters;
  const std::string& secret = settings.JwtToken;
  // The public reads of the database: light limiter, no guard.
  auto publicRead = [&db,
                     &limiters](http::Response (*handler)(store::Database&, const http::Request&)) {
    return http::limitMiddleware(
        [&db, handler](const http::Request& request) { return handler(db, request); },
        limiters.light);
  };

  // Routes whose handlers wait on an outside service hold a place of the outbound bound. It
  // stands outside the access-token guard, which costs no wait.
  auto outbound = [wiring](http::Handler handler) {
    return http::outboundMiddleware(std::move(handler), wiring->outbound, wiring->proxies);
  };

  auto ingress = http::limitMiddleware(
      http::tokenMiddleware(
          [wiring](const http::Request& request, const std::string& userUuid) {
            return ingest::handleIngress(wiring->services.db, wiring->services.cache, request,
                                         userUuid, clientAddress(request, wiring->proxies));
          },
          db, cache),
      limiters.light);

  // Tried in this order; the first route whose path and method match wins.
  std::vector<http::ApiRoute> api = {
      {"POST", "/ingress/jellyfin", ingress},
      {"POST", "/ingress/multiscrobbler", ingress},
      {"GET", "/user",
       http::limitMiddleware(
           http::jwtMiddleware(
               [wiring](const http::Request& request, const accounts::CustomClaims& claims,
                        const std::string& reqUuid) {
                 return accounts::getUser(wiring->services, request, claims, reqUuid);
               },
               secret),
           limiters.light)},
      {"PATCH", "/user",
       http::limitMiddleware(
           http::jwtMiddleware(
               [wiring](const http::Request& request, const accounts::CustomClaims& claims,
                        const std::string& reqUuid) {
                 return accounts::patchUser(wiring->services, request, claims, reqUuid,
                                            clientAddress(request, wiring->proxies));
               },
               secret),
           limiters.light)},
      {"POST", "/user/navidrome",
       http::limitMiddleware(
           outbound(http::jwtMiddleware(
               [links](const http::Request& request, const accounts::CustomClaims& claims,
                       const std::string& reqUuid) {
                 return ingest::postNavidrome(links->navidrome, request, claims, reqUuid);
               },
               secret)),
           limiters.light)},
      {"DELETE", "/user/navidrome",
       http::limitMiddleware(
           http::jwtMiddleware(
               [links](const http::Request& request, const accounts::CustomClaims& claims,
                       const std::string& reqUuid) {
                 return ingest::deleteNavidrome(links->navidrome, request, claims, reqUuid);
               },
               secret),
           limiters.light)},
      {"GET", "/user/spotify",
       http::limitMiddleware(
           http::jwtMiddleware(
               [links](const http::Request& request, const accounts::CustomClaims& claims,
                       const std::string& reqUuid) {
                 return ingest::getSpotifyClientID(links->spotify, request, claims, reqUuid);
               },
               secret),
           limiters.light)},
      {"DELETE", "/user/spotify",
       http::limitMiddleware(
           http::jwtMiddleware(
               [links](const http::Request& request, const accounts::CustomClaims& claims,
                       const std::string& reqUuid) {
                 return ingest::deleteSpotify(links->spotify, request, claims, reqUuid);
               },
               secret),
           limiters.light)},
      {"GET", "/user/{uuid}/scrobbles",
       http::jwtMiddleware(
           [&db](const http::Request& request, const accounts::CustomClaims& claims,
                 const std::string& reqUuid) {
             return reads::getScrobbles(db, request, claims, reqUuid);
           },
           secret)},
      {"GET", "/config",
       http::limitMiddleware(http::adminMiddleware(
                                 [&db](const http::Request& request, const std::string& user) {
                                   return reads::getConfig(db, request, user);
                                 },
                                 secret, db),
                             limiters.standard)},
      {"POST", "/config",
       http::limitMiddleware(http::adminMiddleware(
                                 [wiring](const http::Request& request, const std::string& user) {
                                   return reads::postConfig(wiring->services.db,
                                                            wiring->services.cache, wiring->secrets,
                                                            request, user);
                                 },
                                 secret, db),
                             limiters.standard)},
      {"GET", "/stats",
       http::limitMiddleware([&statistics = services.statistics](
                                 const http::Request&) { return reads::handleStats(statistics); },
                             limiters.light)},
      {"GET", "/profile/{username}", publicRead(reads::getProfile)},
      {"GET", "/artists/top/{uuid}", publicRead(reads::getArtists)},
      {"GET", "/artists/{uuid}", publicRead(reads::getArtist)},
      {"GET", "/albums/top/{uuid}", publicRead(reads::getArtists)},
      {"GET", "/albums/{uuid}", publicRead(reads::getAlbum)},
      {"GET", "/tracks/top/{uuid}", publicRead(reads::getTracks)},
      {"GET", "/tracks/{uuid}", publicRead(reads::getTrack)},
      {"GET", "/tracks/{uuid}/top", publicRead(reads::getTopUsersForTrack)},
      {"POST", "/register",
       http::limitMiddleware(outbound([wiring](const http::Request& request) {
                               return accounts::handleRegister(
                                   wiring->services, request,
                                   clientAddress(request, wiring->proxies));
                             }),
                             limiters.heavy)},
      {"POST", "/login",
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleLogin(wiring->services, request,
                                          http::clientShareKey(request, wiring->proxies));
           },
           limiters.standard)},
      {"POST", "/sendreset",
       http::limitMiddleware(outbound([reset, wiring](const http::Request& request) {
                               return accounts::handleSendReset(
                                   reset->services, request,
                                   clientAddress(request, wiring->proxies));
                             }),
                             limiters.heavy)},
      {"POST", "/resetpassword",
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleResetPassword(wiring->services, request,
                                                  http::clientShareKey(request, wiring->proxies));
           },
           limiters.heavy)},
      {"GET", "/serverinfo", [&](const http::Request&) { return reads::getServerInfo(cache, db); },
       [&](const http::Request&) { return reads::cachedServerInfo(cache); }},
      {"POST", "/refresh",
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleTokenRefresh(wiring->services, request);
           },
           limiters.standard)},
      {"", "/link/spotify",
       http::limitMiddleware(outbound([links](const http::Request& request) {
                               return ingest::postSpotifyReponse(links->spotify, request);
                             }),
                             limiters.light)},
  };

  std::vector<http::PrefixRoute> prefixes = {
      {"/api", nullptr},
      // Never limited: a monitor asks often, from one address.
      {"/healthz", healthHandler(db, cache)},
      {"/metrics", metricsHandler(db)},
      {"/img", http::spaStaticHandler(settings.DataDirectory)},
      {"/docs/", http::apiDocHandler(settings.ApiDocsDirectory, "index.html")},
      {"/docs", http::apiDocRedirectHandler()},
      {"/", http::spaHandler(settings.FrontendDirectory + "/build", "index.html")},
  };
  return http::Router(std::move(api), std::move(prefixes));
}

}  // namespace tunelark::app
