// The ListenBrainz API, as the players, relays and libraries that speak it expect to find it
// under one root (http://HOST:PORT/apis/listenbrainz/, whose "1/" they add themselves, or the
// server's bare root, where ListenBrainz has it): POST 1/submit-listens, GET 1/validate-token,
// GET 1/user/{name}/listens and GET 1/user/{name}/playing-now. The user's ingest token is the
// ListenBrainz token. Every answer is JSON (application/json) with ListenBrainz's shapes and texts
// and carries its rate-limit headers. Handlers are stateless apart from the shared pools and
// limiter; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/message.h"
#include "http/rate_limiter.h"
#include "store/async_cache.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::protocols {

inline constexpr std::string_view kListenBrainzRoot = "/apis/listenbrainz";
// The API's own path below a root; served at the server's root too, where ListenBrainz has it
// and where clients given the bare address of the server send.
inline constexpr std::string_view kListenBrainzApi = "/1/";
inline constexpr std::string_view kSourceListenBrainz = "listenbrainz";

struct ListenBrainzServices {
  store::Database& db;
  store::Cache& cache;
  http::IPRateLimiter& limiter;
  WallClock now = systemWallClock();
  // The proxies whose forwarded client, not the connection, keys the limiter's buckets.
  std::span<const std::string> reverseProxies = {};
};

// The 16-byte client address of a request, or empty.
using AddressOf = std::function<std::string(const http::Request&)>;

// The handlers of the API's routes (rows of app/route_table.cpp under both roots, behind
// http::allowanceLimitMiddleware, which adds the rate-limit headers ListenBrainz clients read):
// POST 1/submit-listens, stored as sent by `ip` (its client's address, or empty);
// GET 1/validate-token; GET 1/user/{user}/listens and 1/user/{user}/playing-now, the account
// named by the path variable `user`.
http::Response submitListens(const ListenBrainzServices& services, const http::Request& request,
                             const std::string& ip);
http::Response validateToken(const ListenBrainzServices& services, const http::Request& request);
http::Response userListens(const ListenBrainzServices& services, const http::Request& request);
http::Response userPlayingNow(const ListenBrainzServices& services, const http::Request& request);

// ListenBrainz's answers to a method its route does not take (405) and to a path under its
// roots that is none of its routes (404), in its error envelope.
http::Response listenBrainzNotAllowed(const http::Request& request);
http::Response listenBrainzNotFound(const http::Request& request);

// Whether a request, by its header, may carry a body up to the submission limit: a POST to
// submit-listens that names a token.
bool takesListenBrainzSubmission(const http::Request& header);

// The verdict on the head of a submit-listens request, for the server to give before it reads
// a body that has not come with the head: the refusal the handler would answer for the
// Authorization header (401 with its text, 429 once the connection's allowance is spent,
// either taking its token of the allowance), and nothing when the token holds or for any other
// request. The token is looked up in `asyncCache` on the I/O thread and, when the cache does
// not know it, on the handler pool as the handler does. REQUIRES: `asyncCache` outlives the
// verdict.
http::HeadVerdict checkSubmissionHead(const ListenBrainzServices& services,
                                      store::AsyncCache& asyncCache, const http::Request& header);

// ListenBrainz's answer to a request under its root that the server refuses because bodies
// being received leave no memory for it: the status (429 or 503) with the error body of the
// protocol; nothing for a request elsewhere.
std::optional<http::Response> listenBrainzBusyAnswer(int status, const http::Request& header);

}  // namespace tunelark::protocols
