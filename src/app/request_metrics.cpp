#include "app/request_metrics.h"

#include <chrono>
#include <iterator>

#include "base/clock.h"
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

constexpr std::string_view kMethodLabels[] = {"GET", "POST", "PATCH",   "DELETE",
                                              "PUT", "HEAD", "OPTIONS", "OTHER"};
constexpr size_t kOther = std::size(kMethodLabels) - 1;

size_t methodLabel(std::string_view method) {
  for (size_t i = 0; i < kOther; ++i) {
    if (method == kMethodLabels[i]) return i;
  }
  return kOther;
}

std::vector<std::string> labelsFor(std::string_view route) {
  std::vector<std::string> labels;
  for (std::string_view method : kMethodLabels) {
    labels.push_back(std::string(method) + " " + std::string(route));
  }
  return labels;
}

}  // namespace

RequestMetrics::RequestMetrics(const std::vector<http::RouteSignature>& apiRoutes,
                               std::vector<std::string> prefixes)
    : prefixes_(std::move(prefixes)), otherLabels_(labelsFor("other")) {
  api_.reserve(apiRoutes.size());
  for (const auto& route : apiRoutes) {
    // The routes under other roots are counted by their prefixes.
    if (route.root != http::kApiPrefix) continue;
    api_.push_back({labelsFor(std::string(http::kApiPrefix) + route.path),
                    segmentsOf<std::string>(route.path)});
  }
  for (size_t i = 0; i < api_.size(); ++i) {
    const auto& segments = api_[i].segments;
    if (!segments.empty() && !isVariable(segments.front())) {
      byFirstSegment_[segments.front()].push_back(i);
    } else {
      anyFirstSegment_.push_back(i);
    }
  }
  for (const auto& prefix : prefixes_) prefixLabels_.push_back(labelsFor(prefix));
}

std::string RequestMetrics::routeOf(const http::Request& request) const {
  return std::string(labelOf(request));
}

std::string_view RequestMetrics::labelOf(const http::Request& request) const {
  std::string_view path = request.path;
  size_t method = methodLabel(request.method);
  if (path.starts_with(http::kApiPrefix) &&
      (path.size() == http::kApiPrefix.size() || path[http::kApiPrefix.size()] == '/')) {
    // Views, not copies: every answer is counted, the router's 404 after trying every route.
    auto segments = segmentsOf<std::string_view>(path.substr(http::kApiPrefix.size()));
    static const std::vector<size_t> kNone;
    const std::vector<size_t>* named = &kNone;
    if (!segments.empty()) {
      auto found = byFirstSegment_.find(segments.front());
      if (found != byFirstSegment_.end()) named = &found->second;
    }
    auto nextNamed = named->begin();
    auto nextAny = anyFirstSegment_.begin();
    while (nextNamed != named->end() || nextAny != anyFirstSegment_.end()) {
      size_t index = 0;
      if (nextAny == anyFirstSegment_.end() ||
          (nextNamed != named->end() && *nextNamed < *nextAny)) {
        index = *nextNamed++;
      } else {
        index = *nextAny++;
      }
      const auto& route = api_[index];
      if (route.segments.size() != segments.size()) continue;
      bool same = true;
      for (size_t i = 0; i < segments.size() && same; ++i) {
        same = isVariable(route.segments[i]) || route.segments[i] == segments[i];
      }
      if (same) return route.labels[method];
    }
  }
  for (size_t i = 0; i < prefixes_.size(); ++i) {
    if (path.starts_with(prefixes_[i])) return prefixLabels_[i][method];
  }
  return otherLabels_[method];
}

http::Dispatch RequestMetrics::observe(const http::Request& request,
                                       http::Dispatch dispatch) const {
  auto start = systemMonotonicTime();
  auto count = [this, &request, start](const http::Response& answer) {
    metrics::countRequest(labelOf(request), answer.status, systemMonotonicTime() - start);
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
