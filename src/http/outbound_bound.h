// The bound on requests that wait on outside services (a DNS look-up, a Subsonic server,
// Spotify, the mail service). Such a wait can last as long as the outside service's time-outs
// allow, and each waiting request holds a handler thread; unbounded, a handful of clients
// pointing the service at a server that never answers would hold every thread and starve
// requests that need nothing from outside. The routes whose handlers call out are wrapped
// in outboundMiddleware; all of them share one AdmissionBound, with a share per client.
// Stateless apart from the bound, which is safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/admission_bound.h"
#include "http/message.h"

namespace tunelark::http {

// Places for waits on outside services for a handler pool of `handlerThreads` threads: a
// quarter of the threads (at least 4), and a quarter of those (at least 1) for one client.
AdmissionBound outboundBoundFor(unsigned handlerThreads);

// Runs `next` holding a place of `bound` for the request's client (clientShareKey). With no
// place free, in all or in the client's share, answers at once as the rate limiters do:
// 429 {"message":"Too many requests"}.
Handler outboundMiddleware(Handler next, AdmissionBound& bound,
                           std::vector<std::string> reverseProxies);

}  // namespace tunelark::http
