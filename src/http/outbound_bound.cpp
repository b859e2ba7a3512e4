#include "http/outbound_bound.h"

#include <algorithm>
#include <utility>

#include "http/client_share.h"
#include "http/responses.h"

namespace tunelark::http {

AdmissionBound outboundBoundFor(unsigned handlerThreads) {
  unsigned total = std::max(4u, handlerThreads / 4);
  return AdmissionBound(total, std::max(1u, total / 4));
}

Handler outboundMiddleware(Handler next, AdmissionBound& bound,
                           std::vector<std::string> reverseProxies) {
  return [next = std::move(next), &bound,
          proxies = std::move(reverseProxies)](const Request& request) {
    auto ticket = bound.tryAdmit({clientShareKey(request, proxies)});
    if (!ticket) {
      Response refused = throwOkMessage("Too many requests");
      refused.status = 429;
      return refused;
    }
    return next(request);
  };
}

}  // namespace tunelark::http
