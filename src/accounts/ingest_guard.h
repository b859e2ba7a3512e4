// The ingest-token guard of the webhook routes: resolves the query parameter "key" to the
// owning account before the wrapped handler runs, and hands the handler that account's UUID.
// Keeps no state of its own; the database and cache it uses are safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::accounts {

using IngestHandler =
    std::function<http::Response(const http::Request&, const std::string& userUuid)>;

// 401 "No key parameter provided" without a "key" parameter, 401 "A token is required" for an
// empty one, 401 "Invalid Token" when it resolves to no active account, 503 {"error": "Failed
// to check token, try again later"} when the look-up itself failed; otherwise calls `next`
// with the account's UUID.
http::Handler tokenMiddleware(IngestHandler next, store::Database& db, store::Cache& cache);

}  // namespace tunelark::accounts
