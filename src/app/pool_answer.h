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

// Whose words answer a request the pool refused.
enum class RefusalAnswer {
  // 503 with kPoolBusyText, in ListenBrainz's envelope under its roots and as {"error": ...}
  // elsewhere; an answer of 503 already (a failure its handler words as temporary) is kept.
  kServers,
  // The handler's own answer, which a protocol that answers every failure as its temporary
  // one (Audioscrobbler's FAILED, Last.fm's error 16) has given already.
  kProtocols,
};

// What a request refused by the pool is answered, given its handler's `answer`: see
// RefusalAnswer. Either way with "Retry-After: 10".
http::Response poolRefusalAnswer(const http::Request& request, http::Response answer,
                                 RefusalAnswer words = RefusalAnswer::kServers);

// `handler` with its borrows made as readers for GET and HEAD and as writers otherwise, or
// always as `borrowClass` when one is given; its answer to a request whose borrow failed for
// want of a connection is replaced by poolRefusalAnswer, whatever it was, since handlers word
// a failed read in many ways (some as 200 with an error, some as "not found").
http::Handler poolBound(http::Handler handler,
                        std::optional<store::BorrowClass> borrowClass = std::nullopt,
                        RefusalAnswer words = RefusalAnswer::kServers);

}  // namespace tunelark::app
