#include "http/router.h"

#include <cctype>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "http/client_share.h"
#include "http/responses.h"

namespace tunelark::http {
namespace {

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool isVariable(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The segments of a path that starts with "/", as views into it.
std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// The path is split once per request, not once per route tried: most requests try many
// routes before theirs, and the router's 404 tries them all.
bool matchSegments(const std::vector<std::string>& templateSegments,
                   const std::vector<std::string_view>& segments) {
  if (segments.size() != templateSegments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& expected = templateSegments[i];
    if (isVariable(expected)) {
      if (segments[i].empty()) return false;
    } else if (segments[i] != expected) {
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> variablesOf(
    const std::vector<std::string>& templateSegments,
    const std::vector<std::string_view>& segments) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& expected = templateSegments[i];
    if (isVariable(expected)) {
      variables.emplace_back(expected.substr(1, expected.size() - 2), segments[i]);
    }
  }
  return variables;
}

// Where the route's own segments start: after "api" and "v1".
constexpr size_t kPrefixSegments = 2;

// True when cleanPath would give the path back unchanged: rooted, and no empty, "." or ".."
// segment (an empty last one is a trailing slash, which cleaning keeps). Most paths are, and
// this spares them the cleaning's copies.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view part = path.substr(start, (last ? path.size() : end) - start);
    if (part == "." || part == "..") return false;
    if (last) return true;
    if (part.empty()) return false;
    start = end + 1;
  }
}

bool isAllowedCorsMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE" ||
         method == "OPTIONS";
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string withQuery(std::string location, const Request& request) {
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  return location;
}

Response preflight(const Request& request) {
  Response response;
  response.headers.add("Vary", "Origin");
  response.headers.add("Vary", "Access-Control-Request-Method");
  response.headers.add("Vary", "Access-Control-Request-Headers");
  std::string method = upper(request.headers.value("Access-Control-Request-Method"));
  if (request.headers.has("Origin") && isAllowedCorsMethod(method)) {
    response.headers.set("Access-Control-Allow-Origin", "*");
    response.headers.set("Access-Control-Allow-Methods", method);
    std::string requested;
    for (auto line : request.headers.all("Access-Control-Request-Headers")) {
      size_t start = 0;
      while (start <= line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        std::string name = trim(line.substr(start, end - start));
        if (!name.empty()) {
          if (!requested.empty()) requested += ", ";
          requested += canonicalHeaderName(name);
        }
        start = end + 1;
      }
    }
    if (!requested.empty()) response.headers.set("Access-Control-Allow-Headers", requested);
    response.headers.set("Access-Control-Allow-Credentials", "true");
  }
  return response;
}

}  // namespace

void addCorsHeaders(const Request& request, Response& response) {
  response.headers.add("Vary", "Origin");
  if (request.headers.has("Origin") && isAllowedCorsMethod(request.method)) {
    response.headers.set("Access-Control-Allow-Origin", "*");
    response.headers.set("Access-Control-Allow-Credentials", "true");
  }
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string cleaned;
  for (auto part : parts) {
    cleaned += '/';
    cleaned += part;
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Response redirect(const Request& request, std::string_view location) {
  Response response;
  response.status = 301;
  response.headers.set("Location", std::string(location));
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string result(name);
  bool upperNext = true;
  for (char& c : result) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upperNext ? std::toupper(u) : std::tolower(u));
    upperNext = c == '-' || c == '_';
  }
  return result;
}

Handler limitMiddleware(Handler next, IPRateLimiter& limiter,
                        std::span<const std::string> reverseProxies) {
  return [next = std::move(next), &limiter, reverseProxies](const Request& request) {
    if (!limiter.allow(rateLimitKey(request, reverseProxies))) {
      Response refused = throwOkMessage("Too many requests");
      refused.status = 429;
      return refused;
    }
    return next(request);
  };
}

void addAllowanceHeaders(Response& response, TokenBucket& bucket, MonotonicTime now,
                         WallTime wallNow) {
  auto allowance = bucket.allowanceAt(now);
  auto resetIn = static_cast<std::int64_t>(std::ceil(allowance.untilFull.count()));
  auto wallSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
  response.headers.set("X-RateLimit-Limit", std::to_string(allowance.limit));
  response.headers.set("X-RateLimit-Remaining", std::to_string(allowance.remaining));
  response.headers.set("X-RateLimit-Reset-In", std::to_string(resetIn));
  response.headers.set("X-RateLimit-Reset", std::to_string(wallSeconds + resetIn));
  response.headers.set("Access-Control-Expose-Headers",
                       "X-RateLimit-Limit, X-RateLimit-Remaining, X-RateLimit-Reset-In, "
                       "X-RateLimit-Reset");
}

Response allowanceRefusal(TokenBucket& bucket, MonotonicTime now, WallTime wallNow) {
  Response refused;
  refused.status = 429;
  refused.headers.set("Content-Type", "text/plain; charset=utf-8");
  refused.body = "Too Many Requests\n";
  addAllowanceHeaders(refused, bucket, now, wallNow);
  return refused;
}

Handler allowanceLimitMiddleware(Handler next, IPRateLimiter& limiter,
                                 std::span<const std::string> reverseProxies, WallClock wallClock) {
  return [next = std::move(next), &limiter, reverseProxies,
          wallClock = std::move(wallClock)](const Request& request) {
    auto bucket = limiter.GetLimiter(rateLimitKey(request, reverseProxies));
    if (!bucket->allow(limiter.now())) return allowanceRefusal(*bucket, limiter.now(), wallClock());
    Response response = next(request);
    addAllowanceHeaders(response, *bucket, limiter.now(), wallClock());
    return response;
  };
}

Router::Router(std::vector<ApiRoute> apiRoutes, std::vector<PrefixRoute> prefixRoutes)
    : prefixRoutes_(std::move(prefixRoutes)) {
  for (auto& route : apiRoutes) {
    auto segments = splitSegments(route.root + route.path);
    size_t index = apiRoutes_.size();
    // The index by the segment after the API's prefix holds the API's routes; the few under
    // other roots are tried with those that have a variable there.
    if (route.root == kApiPrefix && segments.size() > kPrefixSegments &&
        !isVariable(segments[kPrefixSegments])) {
      byFirstSegment_[segments[kPrefixSegments]].push_back(index);
    } else {
      anyFirstSegment_.push_back(index);
    }
    apiRoutes_.push_back({std::move(route), std::move(segments)});
  }
}

Response Router::handle(Request& request) const {
  Dispatch dispatched = dispatch(request, Waits::kNever);
  if (auto* work = std::get_if<Work>(&dispatched)) return (*work)();
  return std::get<Response>(std::move(dispatched));
}

Dispatch Router::dispatch(Request& request) const { return dispatch(request, Waits::kOnLoop); }

Dispatch Router::dispatch(Request& request, Waits waits) const {
  if (request.method == "OPTIONS" &&
      !request.headers.value("Access-Control-Request-Method").empty()) {
    return preflight(request);
  }
  Match matched = match(request);
  if (matched.answer) {
    addCorsHeaders(request, *matched.answer);
    return std::move(*matched.answer);
  }
  auto handlerWork = [handler = matched.handler, &request] {
    return Work([handler, &request] {
      Response response = (*handler)(request);
      addCorsHeaders(request, response);
      return response;
    });
  };
  if (waits == Waits::kOnLoop && matched.soon && *matched.soon) {
    return Deferred{[soon = matched.soon, handlerWork, &request](EventLoop& loop, Resume resume) {
      (*soon)(request, loop,
              [handlerWork, &request, resume = std::move(resume)](std::optional<Response> ready) {
                if (!ready) {
                  resume(handlerWork());
                  return;
                }
                addCorsHeaders(request, *ready);
                resume(std::move(*ready));
              });
    }};
  }
  if (matched.atHand && *matched.atHand) {
    auto started = systemMonotonicTime();
    if (started.time_since_epoch().count() >= matched.atHandOffUntil->load()) {
      std::optional<Response> ready = (*matched.atHand)(request);
      auto finished = systemMonotonicTime();
      if (finished - started > kAtHandSlow) {
        auto until = finished +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAtHandPause);
        matched.atHandOffUntil->store(until.time_since_epoch().count());
      }
      if (ready) {
        addCorsHeaders(request, *ready);
        return std::move(*ready);
      }
    }
  }
  return handlerWork();
}

std::vector<RouteSignature> Router::apiRoutes() const {
  std::vector<RouteSignature> listing;
  listing.reserve(apiRoutes_.size());
  for (const auto& compiled : apiRoutes_) {
    listing.push_back({compiled.route.method, compiled.route.path, compiled.route.root});
  }
  return listing;
}

Router::Match Router::match(Request& request) const {
  if (!isClean(request.path)) {
    std::string cleaned = cleanPath(request.path);
    Response moved;
    moved.status = 301;
    moved.headers.set("Location", withQuery(escapePath(cleaned), request));
    return {std::move(moved)};
  }

  const std::string& path = request.path;
  bool trailingSlash = path.size() > 1 && path.back() == '/';
  std::string_view withoutSlash =
      trailingSlash ? std::string_view(path).substr(0, path.size() - 1) : std::string_view(path);
  bool methodMismatch = false;
  std::vector<std::string_view> segments = pathSegments(path);
  std::vector<std::string_view> segmentsWithoutSlash;
  if (trailingSlash) segmentsWithoutSlash = pathSegments(withoutSlash);
  // Only routes whose first own segment is the path's (the same with or without a trailing
  // slash past it), or is a variable, can match; they are tried in table order.
  static const std::vector<size_t> kNone;
  const std::vector<size_t>* named = &kNone;
  if (segments.size() > kPrefixSegments) {
    auto found = byFirstSegment_.find(segments[kPrefixSegments]);
    if (found != byFirstSegment_.end()) named = &found->second;
  }
  auto nextNamed = named->begin();
  auto nextAny = anyFirstSegment_.begin();
  while (nextNamed != named->end() || nextAny != anyFirstSegment_.end()) {
    size_t index = 0;
    if (nextAny == anyFirstSegment_.end() || (nextNamed != named->end() && *nextNamed < *nextAny)) {
      index = *nextNamed++;
    } else {
      index = *nextAny++;
    }
    const auto& compiled = apiRoutes_[index];
    bool exact = matchSegments(compiled.segments, segments);
    bool slashOnly =
        !exact && trailingSlash && matchSegments(compiled.segments, segmentsWithoutSlash);
    if (!exact && !slashOnly) continue;
    if (!compiled.route.method.empty() && compiled.route.method != request.method) {
      methodMismatch = true;
      continue;
    }
    const bool served = compiled.route.trailingSlash == TrailingSlash::kServed;
    if (slashOnly && !served) {
      return {redirect(request, withQuery(escapePath(withoutSlash), request))};
    }
    request.pathVariables =
        variablesOf(compiled.segments, slashOnly ? segmentsWithoutSlash : segments);
    return {std::nullopt, &compiled.route.handler, &compiled.route.atHand,
            compiled.atHandOffUntil.get(), &compiled.route.soon};
  }
  if (methodMismatch) {
    Response notAllowed;
    notAllowed.status = 405;
    return {std::move(notAllowed)};
  }

  for (const auto& prefixRoute : prefixRoutes_) {
    if (!path.starts_with(prefixRoute.prefix)) continue;
    if (!prefixRoute.handler) return {notFound()};
    return {std::nullopt, &prefixRoute.handler};
  }
  return {notFound()};
}

}  // namespace tunelark::http
