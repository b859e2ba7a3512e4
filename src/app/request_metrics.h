// Counts every answer by route and status, with its latency, around the router's dispatch.
// The route is the table's template ("GET /api/v1/tracks/{uuid}"), or the prefix route for
// everything else, never the path as sent: what clients send cannot grow the counters.
// Built once at start from the route table; read-only afterwards and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace tunelark::app {

class RequestMetrics {
 public:
  // `prefixes`: the prefix routes in table order ("/api", "/img", ..., "/").
  RequestMetrics(const std::vector<http::RouteSignature>& apiRoutes,
                 std::vector<std::string> prefixes);

  // The label of the route that serves this request: "METHOD template" for an API route
  // (method "OTHER" outside the usual ones), else the prefix route's path.
  std::string routeOf(const http::Request& request) const;

  // Counts the answer at hand now, or wraps the work so that its answer is counted when it
  // is made. REQUIRES: `request` outlives the work (as for the router's own dispatch).
  http::Dispatch observe(const http::Request& request, http::Dispatch dispatch) const;

 private:
  // The label of every route for each method label, made once: every answer is counted.
  using Labels = std::vector<std::string>;  // by method label, in methodLabels() order
  std::string_view labelOf(const http::Request& request) const;

  struct Route {
    Labels labels;
    std::vector<std::string> segments;
  };
  std::vector<Route> api_;
  // The API routes a path can be counted under, in table order: by their first segment when
  // it is not a variable, and the others.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<size_t>, StringHash, std::equal_to<>> byFirstSegment_;
  std::vector<size_t> anyFirstSegment_;
  std::vector<std::string> prefixes_;
  std::vector<Labels> prefixLabels_;
  Labels otherLabels_;
};

}  // namespace tunelark::app
