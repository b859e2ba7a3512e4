// Random letter strings and ingest tokens. Ingest tokens, refresh tokens, reset tokens and the
// Navidrome salt all come from generateToken; getUserUuidForToken resolves the ingest token a
// media server or relay sends to the account that owns it, through the cache and then the
// database. Stateless; safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::accounts {

inline constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Exactly `n` letters of kTokenAlphabet, each drawn independently and uniformly from the
// system's CSPRNG.
std::string generateToken(size_t n);

// The cache key under which a resolved ingest token is kept (without the cache's prefix).
std::string ingestTokenCacheKey(std::string_view token);

// The text of a token look-up that failed: the token may well be good.
inline constexpr std::string_view kTokenLookupFailed = "Failed to check token, try again later";

// The UUID of the active account whose ingest token is `token`. A cached resolution is used
// as it is, for as long as its entry lives (24 hours from the write), whatever happened to the
// account since (patchUser, which replaces a token, empties its entry). On a cache miss the
// database is asked and a hit is cached. A token that resolves to nothing gives "Invalid
// Token" with kind kUnknownToken; a read that failed (logged) gives kTokenLookupFailed with
// the database error's kind, never kUnknownToken, so that a caller answers it as a failure of
// its own and not as bad credentials. Either writes nothing.
Result<std::string> getUserUuidForToken(store::Database& db, store::Cache& cache,
                                        std::string_view token);

// As getUserUuidForToken, but nothing when the token names no active account and the
// database's error (logged) when the read failed, so that a caller can answer a failed look-up
// as the temporary failure it is.
Result<std::optional<std::string>> findUserUuidForToken(store::Database& db, store::Cache& cache,
                                                        std::string_view token);

}  // namespace tunelark::accounts
