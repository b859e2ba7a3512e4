#include "app/request_metrics.h"

#include <chrono>

#include "base/metrics.h"

namespace tunelark::app {
namespace {

template <class Segment>
std::vector<Segment> segmentsOf(std::string_view path) {
  std::vector<Segment> segments;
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
    api_.push_back({path, segmentsOf<std::string>(route.path)});
  }
}

std::string RequestMetrics::routeOf(const http::Request& request) const {
  std::string_view path = request.path;
  std::string method(methodLabel(request.method));
  if (path.starts_with(http::kApiPrefix) &&
      (path.size() == http::kApiPrefix.size() || path[http::kApiPrefix.size()] == '/')) {
    // Views, not copies: every answer is counted, the router's 404 after trying every route.
    auto segments = segmentsOf<std::string_view>(path.substr(http::kApiPrefix.size()));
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
  auto count = [this, &request, start](const http::Response& answer) {
    metrics::countRequest(routeOf(request), answer.status,
                          std::chrono::steady_clock::now() - start);
  };
  auto counted = [count](http::Work work) {
    return http::Work([count, work = std::move(work)] {
      http::Response response = work();
      count(response);
      return response;
    });
  };
  if (auto* answer = std::get_if<http::Response>(&dispatch)) {
    count(*answer);
    return dispatch;
  }
  if (auto* work = std::get_if<http::Work>(&dispatch)) return counted(std::move(*work));
  auto& deferred = std::get<http::Deferred>(dispatch);
  return http::Deferred{
      [count, counted, start = std::move(deferred.start)](EventLoop& loop, http::Resume resume) {
        start(loop, [count, counted, resume = std::move(resume)](http::Outcome outcome) {
          if (auto* answer = std::get_if<http::Response>(&outcome)) {
            count(*answer);
            resume(std::move(outcome));
          } else {
            resume(counted(std::get<http::Work>(std::move(outcome))));
          }
        });
      }};
}

}  // namespace tunelark::app
