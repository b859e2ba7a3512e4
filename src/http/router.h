// The request dispatcher: CORS filter, path cleaning, the API route table tried in order
// with strict-slash redirects and 405s, then the prefix routes. Built once at start and
// read-only afterwards, so safe to use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "http/rate_limiter.h"

namespace tunelark::http {

inline constexpr std::string_view kApiPrefix = "/api/v1";

// An answer a route can give on the I/O thread, from a cache read, without waiting on the
// database or an outside service; nothing when it cannot, and then the route's handler runs
// on the handler pool. One that takes longer than kAtHandSlow (a cache that hangs) turns the
// route's answers at hand off for kAtHandPause, so the I/O threads do not wait on it.
using AnswerAtHand = std::function<std::optional<Response>(const Request&)>;
inline constexpr std::chrono::milliseconds kAtHandSlow{20};
inline constexpr std::chrono::seconds kAtHandPause{5};

// An answer a route can give on the I/O thread after a wait that does not block it: started
// with the request's loop, it calls `done` once on that loop's thread, with the answer or
// with nothing, and then the route's handler runs on the handler pool.
using AnswerSoon = std::function<void(const Request&, EventLoop&,
                                      std::function<void(std::optional<Response>)> done)>;

// What a request for a route's path with a slash added gets: the redirect to the path without
// it (the API's rule), or the route itself (a protocol whose clients were served so before).
enum class TrailingSlash { kRedirected, kServed };

struct ApiRoute {
  std::string method;             // empty: any method
  std::string path;               // template under `root`; "{name}" matches one non-empty segment
  Handler handler;                // with its limiter and guard already wrapped around it
  AnswerAtHand atHand = nullptr;  // empty: the handler always runs on the pool
  AnswerSoon soon = nullptr;      // tried before atHand; empty: not tried
  // Where the path starts: the API's prefix, or, for a protocol served where its clients look
  // for it, that protocol's root ("" for the server's root).
  std::string root = std::string(kApiPrefix);
  TrailingSlash trailingSlash = TrailingSlash::kRedirected;
};

// An API route as the table lists it, without its handler.
struct RouteSignature {
  std::string method;  // empty: any method
  std::string path;    // template under `root`
  std::string root;
};

struct PrefixRoute {
  std::string prefix;
  Handler handler;  // empty: answered "404 page not found"
};

class Router {
 public:
  Router(std::vector<ApiRoute> apiRoutes, std::vector<PrefixRoute> prefixRoutes);

  // Dispatches one request through the CORS filter and the routes. Fills the request's path
  // variables for the matched route.
  Response handle(Request& request) const;

  // Matches once, without blocking: the filter's or the router's own answer (preflight,
  // redirects, 405, 404), the matched route's answer at hand, the wait for its answer soon,
  // or the work that runs the matched handler and adds the CORS headers. REQUIRES: `request`
  // outlives the work and the wait.
  Dispatch dispatch(Request& request) const;

  // The API routes in table order.
  std::vector<RouteSignature> apiRoutes() const;

 private:
  // What matching decided: an answer of the router's own, or the handler to run.
  struct Match {
    std::optional<Response> answer;
    const Handler* handler = nullptr;
    const AnswerAtHand* atHand = nullptr;
    std::atomic<std::int64_t>* atHandOffUntil = nullptr;
    const AnswerSoon* soon = nullptr;
  };
  Match match(Request& request) const;
  enum class Waits { kOnLoop, kNever };
  Dispatch dispatch(Request& request, Waits waits) const;

  struct CompiledRoute {
    ApiRoute route;
    std::vector<std::string> segments;
    // Steady-clock nanoseconds until which the answer at hand is not tried.
    std::shared_ptr<std::atomic<std::int64_t>> atHandOffUntil =
        std::make_shared<std::atomic<std::int64_t>>(0);
  };
  std::vector<CompiledRoute> apiRoutes_;
  // The indexes of the API routes a path can match, in table order: by the literal segment
  // that follows the prefix, and the routes that have a variable there or no such segment.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<size_t>, StringHash, std::equal_to<>> byFirstSegment_;
  std::vector<size_t> anyFirstSegment_;
  std::vector<PrefixRoute> prefixRoutes_;
};

// The CORS filter's headers for every answer that is not a preflight: "Vary: Origin", and
// for a request with an Origin and one of the allowed methods the allow-origin and
// allow-credentials headers. The server adds them to its own answers too.
void addCorsHeaders(const Request& request, Response& response);

// Lexical path cleaning: repeated slashes, "." and ".." resolved, a leading "/" added, a
// trailing slash kept.
std::string cleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header.
std::string escapePath(std::string_view path);

// The text with "&", "<", ">", '"' and "'" written as HTML character references.
std::string escapeHtml(std::string_view text);

// 301 to `location`; GET and HEAD also get the short HTML note browsers show.
Response redirect(const Request& request, std::string_view location);

// The rate-limit wrapper: admits the request by its bucket (rateLimitKey: the remote address
// and port, or the forwarded client of a trusted proxy in `reverseProxies`), or answers 429
// {"message":"Too many requests"}.
Handler limitMiddleware(Handler next, IPRateLimiter& limiter,
                        std::span<const std::string> reverseProxies);

// The rate-limit wrapper of a route whose clients pace themselves by what they are told of
// their allowance (ListenBrainz's): as limitMiddleware, but every answer carries the bucket's
// X-RateLimit-Limit, -Remaining, -Reset-In and -Reset (the second of `wallClock` when the
// bucket is full again), exposed to scripts, and a refusal is allowanceRefusal.
Handler allowanceLimitMiddleware(Handler next, IPRateLimiter& limiter,
                                 std::span<const std::string> reverseProxies, WallClock wallClock);

// Adds those headers of `bucket` at `now` (the limiter's clock) and `wallNow` to `response`.
void addAllowanceHeaders(Response& response, TokenBucket& bucket, MonotonicTime now,
                         WallTime wallNow);

// 429 "Too Many Requests" in plain text, with the headers of addAllowanceHeaders.
Response allowanceRefusal(TokenBucket& bucket, MonotonicTime now, WallTime wallNow);

// Brings a header name to canonical form: first letter and every letter after "-" or "_"
// upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace tunelark::http
