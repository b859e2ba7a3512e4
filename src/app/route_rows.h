// The parts a row of the route table is made of: a limit (the limiter, and whether the handler
// waits on an outside service), a guard (none, access token, administrator, ingest token) and
// a handler, a plain function whose first parameter is the bundle it works with. The bundle
// is looked up in the components by its type, so a row names only what differs between
// routes. Values the handler takes after the guard's (the caller's address, its share key)
// come from extractors, callables on the request.
//
// The handlers made here refer to the components; they outlive nothing that built them.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "accounts/auth_guards.h"
#include "accounts/ingest_guard.h"
#include "accounts/visibility.h"
#include "app/components.h"
#include "http/client_address.h"
#include "http/client_share.h"
#include "http/message.h"
#include "http/outbound_bound.h"
#include "http/router.h"

namespace tunelark::app {

// A route's limiter (none for `unlimited()`), whether its handler holds a place of the
// outbound bound while it runs, and whether its answers tell the client its allowance. A limiter
// converts to a Limit on its own.
struct Limit {
  Limit(http::IPRateLimiter& rateLimiter) : limiter(&rateLimiter) {}  // NOLINT: implicit

  static Limit unlimited() { return Limit(); }

  http::IPRateLimiter* limiter = nullptr;
  bool callsOut = false;
  bool showsAllowance = false;

 private:
  Limit() = default;
};

// The limiter of a route whose handler waits on an outside service.
inline Limit callsOut(http::IPRateLimiter& limiter) {
  Limit limit(limiter);
  limit.callsOut = true;
  return limit;
}

// The limiter of a route whose clients pace themselves by the allowance each answer tells
// them (http::allowanceLimitMiddleware).
inline Limit showsAllowance(http::IPRateLimiter& limiter) {
  Limit limit(limiter);
  limit.showsAllowance = true;
  return limit;
}

class RouteRows {
 public:
  explicit RouteRows(Components& components) : c_(components) {}

  // The caller's address for the account and scrobble rows; nothing (NULL) when it does not
  // parse.
  auto clientAddress() const {
    return [&proxies = c_.reverseProxies](const http::Request& request) {
      std::string bytes = http::getUserIp(request, proxies);
      return bytes.empty() ? std::nullopt : std::optional<std::string>(std::move(bytes));
    };
  }
  // The key of the caller's share of the hasher.
  // The wall clock's reading when the request is handled.
  auto wallTime() const {
    return [&clock = c_.wallClock](const http::Request&) { return clock(); };
  }
  auto clientShare() const {
    return [&proxies = c_.reverseProxies](const http::Request& request) {
      return http::clientShareKey(request, proxies);
    };
  }

  // No guard.
  template <class Bundle, class... Params, class... Extractors>
  http::Handler open(Limit limit,
                     http::Response (*handler)(Bundle&, const http::Request&, Params...),
                     Extractors... extract) {
    return limited(
        limit, [&bundle = bundleOf<Bundle>(), handler, extract...](const http::Request& request) {
          return handler(bundle, request, extract(request)...);
        });
  }
  http::Handler open(Limit limit, http::Handler handler) {
    return limited(limit, std::move(handler));
  }

  // The access-token guard: the handler gets the token's claims and the path's `uuid`.
  template <class Bundle, class... Params, class... Extractors>
  http::Handler jwt(Limit limit,
                    http::Response (*handler)(Bundle&, const http::Request&,
                                              const accounts::CustomClaims&, const std::string&,
                                              Params...),
                    Extractors... extract) {
    return limited(limit, accounts::jwtMiddleware(
                              [&bundle = bundleOf<Bundle>(), handler, extract...](
                                  const http::Request& request,
                                  const accounts::CustomClaims& claims, const std::string& uuid) {
                                return handler(bundle, request, claims, uuid, extract(request)...);
                              },
                              c_.settings.JwtToken, c_.wallClock));
  }

  http::Handler jwt(Limit limit, accounts::JwtHandler handler) {
    return limited(limit,
                   accounts::jwtMiddleware(std::move(handler), c_.settings.JwtToken, c_.wallClock));
  }

  // The rows of the routes that show the listens, charts, activity or now playing of the
  // account their path names: the handler sees the request as its reader may
  // (accounts/visibility.h), an account hidden from the reader as one that does not exist.
  // Without a guard, the reader is the subject of an access token when the request shows one.
  template <class Bundle, class... Params, class... Extractors>
  http::Handler openListens(Limit limit,
                            http::Response (*handler)(Bundle&, const http::Request&, Params...),
                            Extractors... extract) {
    return openListens(limit, http::Handler([&bundle = bundleOf<Bundle>(), handler,
                                             extract...](const http::Request& request) {
                         return handler(bundle, request, extract(request)...);
                       }));
  }
  http::Handler openListens(Limit limit, http::Handler handler) {
    return limited(limit, accounts::readerMiddleware(std::move(handler), c_.db,
                                                     c_.settings.JwtToken, c_.wallClock));
  }
  // Behind the access-token guard, whose subject is the reader.
  template <class Bundle, class... Params, class... Extractors>
  http::Handler jwtListens(Limit limit,
                           http::Response (*handler)(Bundle&, const http::Request&,
                                                     const accounts::CustomClaims&,
                                                     const std::string&, Params...),
                           Extractors... extract) {
    return jwtListens(limit, accounts::JwtHandler([&bundle = bundleOf<Bundle>(), handler,
                                                   extract...](const http::Request& request,
                                                               const accounts::CustomClaims& claims,
                                                               const std::string& uuid) {
                        return handler(bundle, request, claims, uuid, extract(request)...);
                      }));
  }
  http::Handler jwtListens(Limit limit, accounts::JwtHandler handler) {
    return jwt(limit, accounts::readerMiddleware(std::move(handler), c_.db));
  }

  // The administrator guard: the handler gets the caller's account UUID.
  template <class Bundle>
  http::Handler admin(Limit limit, http::Response (*handler)(Bundle&, const http::Request&,
                                                             const std::string&)) {
    return admin(limit, [&bundle = bundleOf<Bundle>(), handler](const http::Request& request,
                                                                const std::string& user) {
      return handler(bundle, request, user);
    });
  }
  http::Handler admin(Limit limit, accounts::AdminHandler handler) {
    return limited(limit, accounts::adminMiddleware(std::move(handler), c_.settings.JwtToken, c_.db,
                                                    c_.wallClock));
  }

  // The ingest-token guard of the webhooks: the handler gets the key's account UUID.
  http::Handler ingestKey(Limit limit, accounts::IngestHandler handler) {
    return limited(limit, accounts::tokenMiddleware(std::move(handler), c_.db, c_.cache));
  }

 private:
  // The outbound bound stands inside the limiter and outside the guards, which cost no wait.
  http::Handler limited(Limit limit, http::Handler handler) {
    if (limit.callsOut) {
      handler = http::outboundMiddleware(std::move(handler), c_.outbound, c_.reverseProxies);
    }
    if (limit.limiter != nullptr && limit.showsAllowance) {
      handler = http::allowanceLimitMiddleware(std::move(handler), *limit.limiter,
                                               c_.reverseProxies, c_.wallClock);
    } else if (limit.limiter != nullptr) {
      handler = http::limitMiddleware(std::move(handler), *limit.limiter, c_.reverseProxies);
    }
    return handler;
  }

  template <class Bundle>
  Bundle& bundleOf() {
    if constexpr (std::is_same_v<Bundle, store::Database>) {
      return c_.db;
    } else if constexpr (std::is_same_v<Bundle, accounts::AccountServices>) {
      return c_.accounts;
    } else if constexpr (std::is_same_v<Bundle, accounts::ResetServices>) {
      return c_.reset;
    } else if constexpr (std::is_same_v<Bundle, ingest::NavidromeServices>) {
      return c_.navidrome;
    } else if constexpr (std::is_same_v<Bundle, ingest::SpotifyServices>) {
      return c_.spotify;
    } else if constexpr (std::is_same_v<Bundle, imports::ImportServices>) {
      return c_.imports;
    } else {
      static_assert(std::is_same_v<Bundle, reads::Statistics>, "no such bundle in Components");
      return c_.statistics;
    }
  }

  Components& c_;
};

}  // namespace tunelark::app
