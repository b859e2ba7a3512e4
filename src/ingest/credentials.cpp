/*
 * Keeps users' OAuth credentials for linked services in the `oauth_tokens` table, with the access
 * and refresh tokens encrypted and the other columns in the clear. Writing seals both tokens
 * through the caller's SecretBox before they reach the query, and reading opens them again, so
 * both sides need a box that can open what the other sealed. The user listings join the same table
 * to `users` and never touch the tokens. No state is held between calls.
 */
#include "ingest/credentials.h"

#include "base/log.h"

namespace tunelark::ingest {
namespace {

// An empty value skips encryption and stays empty, so a missing token can still be told from a
// sealed one in the table; openValue relies on this.
std::string sealValue(const platform::SecretBox& secrets, std::string_view value) {
  if (value.empty()) return {};
  auto sealed = secrets.seal(value);
  // Sealing only fails when OpenSSL itself does; storing the secret in the clear instead is
  // not an option, so the credential is stored without it.
  if (!sealed) {
    logf("Failed to encrypt credential: {}", sealed.error().message);
    return {};
  }
  return std::move(*sealed);
}

// A value that cannot be decrypted comes back empty, just like one that was never stored; only the
// log tells them apart. The UUID and service serve that log line alone.
std::string openValue(const platform::SecretBox& secrets, std::string_view stored,
                      std::string_view userUuid, std::string_view service) {
  if (stored.empty()) return {};
  auto opened = secrets.open(stored);
  if (!opened) {
    logf("Failed to decrypt {} credential of user {}: {}", service, userUuid,
         opened.error().message);
    return {};
  }
  return std::move(*opened);
}

// The select list is positional: its order has to match what userFromRow reads. Inactive accounts
// are left out even if their credential row remains.
Result<std::vector<accounts::User>> usersWithService(store::Database& db,
                                                     std::string_view service) {
  // `service` is one of the two constants; it is still passed as a parameter.
  auto result = db.query(
      "SELECT BIN_TO_UUID(`users`.`uuid`, true), `created_at`, `created_ip`, `modified_at`, "
      "`modified_ip`, `users`.`username`, `email`, `password`, `verified`, `admin`, `mod`, "
      "`timezone` FROM `users` JOIN `oauth_tokens` ON `oauth_tokens`.`user` = `users`.`uuid` "
      "AND `oauth_tokens`.`service` = ? WHERE `users`.`active` = 1",
      {std::string(service)});
  if (!result) {
    logf("Failed to fetch {} users: {}", service, result.error().message);
    return result.error();
  }
  std::vector<accounts::User> users;
  users.reserve(result->rows.size());
  for (const store::Row& row : result->rows) {
    accounts::User user = accounts::userFromRow(row);
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace

// A missing row is an error, but a failed query is logged and returns a successful, empty token,
// so callers must check the token fields too.
Result<OauthToken> getOauthToken(store::Database& db, const platform::SecretBox& secrets,
                                 std::string_view userUuid, std::string_view service) {
  auto result = db.query(
      "SELECT BIN_TO_UUID(`user`, true), `service`, `access_token`, `refresh_token`, `expiry`, "
      "`username`, `last_synced`, `url` FROM `oauth_tokens` WHERE `user` = UUID_TO_BIN(?, true) "
      "AND `service` = ?",
      {std::string(userUuid), std::string(service)});
  if (!result) {
    logf("Failed to read {} credential: {}", service, result.error().message);
    return OauthToken{};
  }
  if (result->rows.empty()) return Error{"No token for user"};
  const store::Row& row = result->rows.front();
  OauthToken token;
  token.UserUUID = row.text(0);
  token.Service = row.text(1);
  // UserUUID and Service are filled first because openValue names them when decryption fails.
  token.AccessToken = openValue(secrets, row.text(2), token.UserUUID, token.Service);
  token.RefreshToken = openValue(secrets, row.text(3), token.UserUUID, token.Service);
  // A time that does not parse becomes the default TimePoint instead of failing the read.
  token.Expiry = store::parseSqlTime(row.text(4)).value_or(store::TimePoint{});
  token.Username = row.text(5);
  token.LastSynced = store::parseSqlTime(row.text(6)).value_or(store::TimePoint{});
  token.URL = row.text(7);
  return token;
}

Status insertOauthToken(store::Database& db, const platform::SecretBox& secrets,
                        std::string_view userUuid, std::string_view service, std::string_view token,
                        std::string_view refresh, store::TimePoint expiry,
                        std::string_view username, store::TimePoint lastSynced,
                        std::string_view url) {
  // REPLACE drops a row with the same unique key and inserts a new one, so no old column value
  // survives.
  auto result = db.query(
      "REPLACE INTO `oauth_tokens` (`user`, `service`, `access_token`, `refresh_token`, "
      "`expiry`, `username`, `last_synced`, `url`) VALUES (UUID_TO_BIN(?, true),?,?,?,?,?,?,?)",
      {std::string(userUuid), std::string(service), sealValue(secrets, token),
       sealValue(secrets, refresh), store::formatSqlTime(expiry), std::string(username),
       store::formatSqlTime(lastSynced), std::string(url)});
  if (!result) return result.error();
  return {};
}

// Removing a credential that does not exist also succeeds, since a DELETE matching no row is not
// an error.
Status removeOauthToken(store::Database& db, std::string_view userUuid, std::string_view service) {
  auto result =
      db.query("DELETE FROM `oauth_tokens` WHERE `user` = UUID_TO_BIN(?, true) AND `service` = ?",
               {std::string(userUuid), std::string(service)});
  if (!result) return result.error();
  return {};
}

Result<std::vector<accounts::User>> getAllSpotifyUsers(store::Database& db) {
  return usersWithService(db, kServiceSpotify);
}

Result<std::vector<accounts::User>> getAllNavidromeUsers(store::Database& db) {
  return usersWithService(db, kServiceNavidrome);
}

}  // namespace tunelark::ingest
