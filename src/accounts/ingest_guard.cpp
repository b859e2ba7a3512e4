#include "accounts/ingest_guard.h"

#include "accounts/ingest_tokens.h"
#include "http/query_value.h"
#include "http/responses.h"

namespace tunelark::accounts {
http::Handler tokenMiddleware(IngestHandler next, store::Database& db, store::Cache& cache) {
  return [next = std::move(next), &db, &cache](const http::Request& request) {
    auto key = http::firstQueryValue(request.rawQuery, "key");
    if (!key) return http::throwUnauthorized("No key parameter provided");
    if (key->empty()) return http::throwUnauthorized("A token is required");
    auto uuid = getUserUuidForToken(db, cache, *key);
    if (!uuid) {
      // A look-up that failed says nothing of the token: a client told its credentials are
      // bad stops sending, one told to come back sends the listen again.
      if (uuid.error().kind != ErrorKind::kUnknownToken) {
        return http::throwUnavailable(uuid.error().message);
      }
      return http::throwUnauthorized(uuid.error().message);
    }
    return next(request, *uuid);
  };
}

}  // namespace tunelark::accounts
