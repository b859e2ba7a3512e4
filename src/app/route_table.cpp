#include "app/route_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "accounts/account_endpoints.h"
#include "base/log.h"
#include "http/auth_guards.h"
#include "http/responses.h"
#include "http/static_handlers.h"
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
        // The server runs max(32, 2 x cores) handler threads; hashing may hold half of them.
        hasher(accounts::PasswordHasher::forHandlerPool(
            settings.bcryptCost,
            std::max(32u, 2 * std::max(2u, std::thread::hardware_concurrency())))),
        mx(std::move(resolver)),
        secrets(platform::SecretBox::derive(
            settings.credentialsKey.empty() ? settings.JwtToken : settings.credentialsKey)),
        services{db, cache, hasher, mx, tokens, secrets} {}

  accounts::TokenSettings tokens;
  accounts::PasswordHasher hasher;
  platform::SystemMxResolver mx;
  platform::SecretBox secrets;
  accounts::AccountServices services;
};

// FIXME: the peer's address only; switch to getUserIp (trusted proxies) once it is in.
accounts::ClientAddress clientAddress(const http::Request& request) {
  std::string_view text = request.remoteAddress;
  std::string host;
  if (text.starts_with('[')) {
    host = std::string(text.substr(1, text.find(']') - 1));
  } else {
    host = std::string(text.substr(0, text.rfind(':')));
  }
  unsigned char bytes[16] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(bytes), 16);
}

}  // namespace

http::Router buildRouter(const Services& services) {
  auto& db = services.db;
  auto& cache = services.cache;
  const auto& settings = services.settings;

  auto resolver = platform::SystemMxResolver::create(settings.dnsResolver);
  if (!resolver) fatal(resolver.error().message, 1);
  auto wiring = std::make_shared<AccountWiring>(settings, db, cache, std::move(*resolver));
  auto& limiters = services.limiters;
  const std::string& secret = settings.JwtToken;
  // The public reads of the database: light limiter, no guard.
  auto publicRead = [&db,
                     &limiters](http::Response (*handler)(store::Database&, const http::Request&)) {
    return http::limitMiddleware(
        [&db, handler](const http::Request& request) { return handler(db, request); },
        limiters.light);
  };

  // Tried in this order; the first route whose path and method match wins.
  std::vector<http::ApiRoute> api = {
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
                                            clientAddress(request));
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
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleRegister(wiring->services, request, clientAddress(request));
           },
           limiters.heavy)},
      {"POST", "/login",
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleLogin(wiring->services, request);
           },
           limiters.standard)},
      {"GET", "/serverinfo", [&](const http::Request&) { return reads::getServerInfo(cache, db); }},
      {"POST", "/refresh",
       http::limitMiddleware(
           [wiring](const http::Request& request) {
             return accounts::handleTokenRefresh(wiring->services, request);
           },
           limiters.standard)},
  };

  std::vector<http::PrefixRoute> prefixes = {
      {"/api", nullptr},
      {"/img", http::spaStaticHandler(settings.DataDirectory)},
      {"/docs/", http::apiDocHandler(settings.ApiDocsDirectory, "index.html")},
      {"/docs", http::apiDocRedirectHandler()},
      {"/", http::spaHandler(settings.FrontendDirectory + "/build", "index.html")},
  };
  return http::Router(std::move(api), std::move(prefixes));
}

}  // namespace tunelark::app
