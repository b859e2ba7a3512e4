#include "app/pool_answer.h"

#include <string>
#include <utility>

#include "http/responses.h"
#include "protocols/listenbrainz.h"

namespace tunelark::app {
namespace {

constexpr const char* kRetryAfter = "10";

store::BorrowClass classOf(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD" ? store::BorrowClass::kRead
                                                             : store::BorrowClass::kWrite;
}

}  // namespace

http::Response poolRefusalAnswer(const http::Request& request, http::Response answer,
                                 RefusalAnswer words) {
  if (words == RefusalAnswer::kServers && answer.status != 503) {
    // ListenBrainz's clients read its envelope; the server's busy answer there is the same
    // news (too much at once) as a pool with no connection to spare.
    std::optional<http::Response> listenBrainz = protocols::listenBrainzBusyAnswer(503, request);
    answer = listenBrainz ? std::move(*listenBrainz) : http::throwUnavailable(kPoolBusyText);
  }
  answer.headers.set("Retry-After", kRetryAfter);
  return answer;
}

http::Handler poolBound(http::Handler handler, std::optional<store::BorrowClass> borrowClass,
                        RefusalAnswer words) {
  return [handler = std::move(handler), borrowClass, words](const http::Request& request) {
    store::BorrowScope scope(borrowClass.value_or(classOf(request)));
    http::Response answer = handler(request);
    if (!scope.poolRefused()) return answer;
    return poolRefusalAnswer(request, std::move(answer), words);
  };
}

}  // namespace tunelark::app
