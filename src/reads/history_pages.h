// A user's listening history page by page: any number of items up to 1,000 from the newest
// on, or from just after the last listen a client has seen. A page costs what the first page
// costs however deep it lies: the cursor is a position in the index (user, created_at), never
// an offset counted over the history.
//
// Stateless functions that only read, on the shared pool outside any transaction. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "accounts/login_tokens.h"
#include "base/result.h"
#include "http/message.h"
#include "reads/history.h"
#include "store/database.h"

namespace tunelark::reads {

struct ScrobblePage {
  ScrobbleResponse Response;
  // The cursor of the next page: the UUID of the last listen whose items are all in this page;
  // nothing when no older item exists.
  std::optional<std::string> Next;
};

// The history of ScrobbleResponse with "next" added to "meta" (null on the last page).
boost::json::object toJson(const ScrobblePage& page);

// At most `limit` items older than `before`, newest first, in the order of the first page.
// `before` is the UUID of a listen of this user (the page starts after it, also among listens
// of the same time) or an RFC 3339 time (the page holds listens strictly before it). A page
// ends on a whole listen: the items of a listen on several albums are not split across two
// pages, unless that listen alone has more than `limit` of them. `page` is copied into the
// meta. kInvalidCursor (kind kBadParameter) for a cursor that is neither, or a listen of
// another user or of none; "Failed to fetch scrobbles" for a database failure, logged.
Result<ScrobblePage> getScrobblePage(store::Database& db, std::string_view userUuid,
                                     std::int64_t limit, const std::optional<std::string>& before,
                                     std::int64_t page);

// GET /user/{uuid}/scrobbles with `limit` (1 to 1,000, default 100), `before` or `page`:
// status 400 with the parameter's error, otherwise as getScrobbles with "next".
http::Response getScrobblePageRoute(store::Database& db, const http::Request& request,
                                    const std::string& reqUser);

// True when the request uses a parameter that only the paged history knows (`limit`,
// `before`); `page` alone is copied into the meta of the first page, as it always was.
bool wantsScrobblePage(const http::Request& request);

}  // namespace tunelark::reads
