#include "app/request_metrics.h"

#include <chrono>

#include "base/metrics.h"

namespace tunelark::app {
namespace {

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

bool isVariable(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string_view methodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PATCH", "DELETE", "PUT", "HEAD", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "OTHER";
}

}  // namespace

RequestMetrics::RequestMetrics(std::vector<http::RouteSignature> apiRoutes,
                               std::vector<std::string> prefixes)
    : prefixes_(std::move(prefixes)) {
  for (const auto& route : apiRoutes) {
    std::string path = std::string(http::kApiPrefix) + route.path;
    api_.push_back({path, segmentsOf(route.path)});
  }
}

std::string RequestMetrics::routeOf(const http::Request& request) const {
  std::string_view path = request.path;
  std::string method(methodLabel(request.method));
  if (path.starts_with(http::kApiPrefix) &&
      (path.size() == http::kApiPrefix.size() || path[http::kApiPrefix.size()] == '/')) {
    auto segments = segmentsOf(path.substr(http::kApiPrefix.size()));
    for (const auto& route : api_) {
      if (route.segments.size() != segments.size()) continue;
      bool same = true;
      for (size_t i = 0; i < segments.size() && same; ++i) {
        same = isVariable(route.segments[i]) || route.segments[i] == segments[i];
      }
      if (same) return method + " " + route.label;
    }
  }
  for (const auto& prefix : prefixes_) {
    if (path.starts_with(prefix)) return method + " " + prefix;
  }
  return method + " other";
}

http::Dispatch RequestMetrics::observe(const http::Request& request,
                                       http::Dispatch dispatch) const {
  auto start = std::chrono::steady_clock::now();
  if (auto* answer = std::get_if<http::Response>(&dispatch)) {
    metrics::countRequest(routeOf(request), answer->status,
                          std::chrono::steady_clock::now() - start);
    return dispatch;
  }
  return http::Work([this, &request, start, work = std::move(std::get<http::Work>(dispatch))] {
    http::Response response = work();
    metrics::countRequest(routeOf(request), response.status,
                          std::chrono::steady_clock::now() - start);
    return response;
  });
}

}  // namespace tunelark::app
