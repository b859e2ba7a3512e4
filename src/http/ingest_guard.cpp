#include "http/ingest_guard.h"

#include "accounts/ingest_tokens.h"
#include "http/query_string.h"
#include "http/responses.h"

namespace tunelark::http {

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  return QueryString::parse(rawQuery).first(name);
}

Handler tokenMiddleware(IngestHandler next, store::Database& db, store::Cache& cache) {
  return [next = std::move(next), &db, &cache](const Request& request) {
    auto key = firstQueryValue(request.rawQuery, "key");
    if (!key) return throwUnauthorized("No key parameter provided");
    if (key->empty()) return throwUnauthorized("A token is required");
    auto uuid = accounts::getUserUuidForToken(db, cache, *key);
    if (!uuid) return throwUnauthorized(uuid.error().message);
    return next(request, *uuid);
  };
}

}  // namespace tunelark::http
