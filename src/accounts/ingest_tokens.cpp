#include "accounts/ingest_tokens.h"

#include "base/log.h"
#include "platform/crypto.h"

namespace tunelark::accounts {

std::string generateToken(size_t n) {
  // 256 is not a multiple of 52: bytes of 208 and above are thrown away so that every letter
  // keeps the same chance (208 = 4 * 52).
  constexpr unsigned kLimit = 4 * kTokenAlphabet.size();
  std::string token;
  token.reserve(n);
  while (token.size() < n) {
    std::string batch = platform::randomBytes(n - token.size() + 8);
    for (char c : batch) {
      auto value = static_cast<unsigned char>(c);
      if (value >= kLimit) continue;
      token += kTokenAlphabet[value % kTokenAlphabet.size()];
      if (token.size() == n) break;
    }
  }
  return token;
}

std::string ingestTokenCacheKey(std::string_view token) {
  return "user_token:" + std::string(token);
}

Result<std::optional<std::string>> findUserUuidForToken(store::Database& db, store::Cache& cache,
                                                        std::string_view token) {
  std::string key = ingestTokenCacheKey(token);
  if (std::string cached = cache.getRedisVal(key); !cached.empty()) {
    return std::optional<std::string>(std::move(cached));
  }

  // The column's collation pads with spaces, so `token` = ? alone would take "<token>  " for
  // the token; the binary comparison makes it byte for byte, the plain one keeps the index.
  auto found = db.query(
      "SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `token` = ? AND "
      "`token` = CAST(? AS BINARY) AND `active` = 1",
      {std::string(token), std::string(token)});
  if (!found) {
    logf("Error resolving ingest token: {}", found.error().message);
    return found.error();
  }
  if (found->rows.empty() || found->rows[0].text(0).empty()) return std::optional<std::string>();
  std::string uuid = found->rows[0].text(0);
  // A lost write only costs the next request a database read.
  (void)cache.setRedisVal(key, uuid);
  return std::optional<std::string>(std::move(uuid));
}

Result<std::string> getUserUuidForToken(store::Database& db, store::Cache& cache,
                                        std::string_view token) {
  auto found = findUserUuidForToken(db, cache, token);
  if (!found) return found.error().withMessage(std::string(kTokenLookupFailed));
  if (!*found) return Error{"Invalid Token", ErrorKind::kUnknownToken};
  return std::move(**found);
}

}  // namespace tunelark::accounts
