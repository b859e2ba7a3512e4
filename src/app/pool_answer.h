// The route wrapper that bounds what a request may take of the database pool: a request that
// only reads (GET, HEAD) borrows as a reader, so that slow reads never take the connections
// kept for writes, and a request that found no connection in time is answered 503 with
// Retry-After in its API's own envelope rather than with its handler's failure. Safe from any
// thread; each request's scope lives on the thread that runs its handler.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"
#include "store/database.h"

namespace tunelark::app {

// The text of the 503 of a request that got no database connection in time.
inline constexpr std::string_view kPoolBusyText =
    "The server is too busy to answer now; try again in a few seconds";

// What a request refused by the pool is answered: an answer of 503 already (a protocol's own
// temporary failure, Last.fm's error 16) is kept; any other failure becomes 503 with
// kPoolBusyText, in ListenBrainz's envelope under its roots and {"error": ...} elsewhere.
// Either way with "Retry-After: 10".
http::Response poolRefusalAnswer(const http::Request& request, http::Response answer);

// `handler` with its borrows made as readers for GET and HEAD and as writers otherwise, or
// always as `borrowClass` when one is given; a 5xx answer given after a borrow failed for
// want of a connection is replaced by poolRefusalAnswer. An answer that is not a failure (a
// handler that could answer without the database) is kept.
http::Handler poolBound(http::Handler handler,
                        std::optional<store::BorrowClass> borrowClass = std::nullopt);

}  // namespace tunelark::app
