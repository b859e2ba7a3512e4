// The ingest-token guard of the webhook routes: resolves the query parameter "key" to the
// owning account before the wrapped handler runs, and hands the handler that account's UUID.
// Keeps no state of its own; the database and cache it uses are safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::accounts {

using IngestHandler =
    std::function<http::Response(const http::Request&, const std::string& userUuid)>;

// The first value of the query parameter `name` in a raw (undecoded) query, decoded as a form
// value ("+" is a blank). Pairs that do not decode are skipped. Nothing when no pair has
// that name; a name with no "=" has the empty value.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// 401 "No key parameter provided" without a "key" parameter, 401 "A token is required" for an
// empty one, 401 "Invalid Token" when it resolves to no active account; otherwise calls `next`
// with the account's UUID.
http::Handler tokenMiddleware(IngestHandler next, store::Database& db, store::Cache& cache);

}  // namespace tunelark::accounts
