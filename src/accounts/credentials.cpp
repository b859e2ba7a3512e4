#include "accounts/credentials.h"

#include "base/log.h"
#include "store/transaction_retry.h"

namespace tunelark::accounts {
namespace {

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

Result<std::vector<User>> usersWithService(store::Database& db, std::string_view service) {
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
  std::vector<User> users;
  users.reserve(result->rows.size());
  for (const store::Row& row : result->rows) {
    User user = accounts::userFromRow(row);
    users.push_back(std::move(user));
  }
  return users;
}

Result<store::QueryResult> selectToken(store::Database& db, std::string_view userUuid,
                                       std::string_view service) {
  return db.query(
      "SELECT BIN_TO_UUID(`user`, true), `service`, `access_token`, `refresh_token`, `expiry`, "
      "`username`, `last_synced`, `url` FROM `oauth_tokens` WHERE `user` = UUID_TO_BIN(?, true) "
      "AND `service` = ?",
      {std::string(userUuid), std::string(service)});
}

OauthToken tokenFromRow(const platform::SecretBox& secrets, const store::Row& row) {
  OauthToken token;
  token.UserUUID = row.text(0);
  token.Service = row.text(1);
  token.AccessToken = openValue(secrets, row.text(2), token.UserUUID, token.Service);
  token.RefreshToken = openValue(secrets, row.text(3), token.UserUUID, token.Service);
  token.Expiry = store::parseSqlTime(row.text(4)).value_or(store::TimePoint{});
  token.Username = row.text(5);
  token.LastSynced = store::parseSqlTime(row.text(6)).value_or(store::TimePoint{});
  token.URL = row.text(7);
  return token;
}

}  // namespace

Result<OauthToken> getOauthToken(store::Database& db, const platform::SecretBox& secrets,
                                 std::string_view userUuid, std::string_view service) {
  auto result = selectToken(db, userUuid, service);
  if (!result) {
    logf("Failed to read {} credential: {}", service, result.error().message);
    return OauthToken{};
  }
  if (result->rows.empty()) return Error{"No token for user"};
  return tokenFromRow(secrets, result->rows.front());
}

Result<StoredOauthToken> readOauthToken(store::Database& db, const platform::SecretBox& secrets,
                                        std::string_view userUuid, std::string_view service) {
  auto result = selectToken(db, userUuid, service);
  if (!result) return result.error();
  if (result->rows.empty()) return Error{"No token for user"};
  const store::Row& row = result->rows.front();
  return StoredOauthToken{tokenFromRow(secrets, row), row.text(2), row.text(3)};
}

Status updateOauthTokenIfUnchanged(store::Database& db, const platform::SecretBox& secrets,
                                   const StoredOauthToken& read, std::string_view token,
                                   std::string_view refresh, store::TimePoint expiry,
                                   store::TimePoint lastSynced, const store::LeaseFence& fence) {
  // The sealed texts are compared byte for byte: the column's collation ignores case.
  auto result = store::fencedQuery(
      db, fence,
      "UPDATE `oauth_tokens` SET `access_token` = ?, `refresh_token` = ?, `expiry` = ?, "
      "`last_synced` = ? WHERE `user` = UUID_TO_BIN(?, true) AND `service` = ? AND "
      "`access_token` COLLATE utf8mb4_bin = ? AND `refresh_token` COLLATE utf8mb4_bin = ?",
      {sealValue(secrets, token), sealValue(secrets, refresh), store::formatSqlTime(expiry),
       store::formatSqlTime(lastSynced), read.token.UserUUID, read.token.Service,
       read.sealedAccessToken, read.sealedRefreshToken});
  if (!result) return result.error();
  // Fresh seals always differ from the stored ones, so a matched row always counts as changed.
  if (result->affectedRows == 0) {
    return Error{"Credential changed since it was read", kCredentialChanged};
  }
  return {};
}

Status insertOauthToken(store::Database& db, const platform::SecretBox& secrets,
                        std::string_view userUuid, std::string_view service, std::string_view token,
                        std::string_view refresh, store::TimePoint expiry,
                        std::string_view username, store::TimePoint lastSynced,
                        std::string_view url) {
  auto result = db.query(
      "REPLACE INTO `oauth_tokens` (`user`, `service`, `access_token`, `refresh_token`, "
      "`expiry`, `username`, `last_synced`, `url`) VALUES (UUID_TO_BIN(?, true),?,?,?,?,?,?,?)",
      {std::string(userUuid), std::string(service), sealValue(secrets, token),
       sealValue(secrets, refresh), store::formatSqlTime(expiry), std::string(username),
       store::formatSqlTime(lastSynced), std::string(url)});
  if (!result) return result.error();
  return {};
}

Result<platform::ResealCounts> resealOauthTokens(store::Database& db,
                                                 const platform::SecretBox& from,
                                                 const platform::SecretBox& to) {
  auto rows = db.query(
      "SELECT BIN_TO_UUID(`user`, true), `service`, `access_token`, `refresh_token` FROM "
      "`oauth_tokens`");
  if (!rows) return rows.error();
  platform::ResealCounts counts;
  for (const store::Row& row : rows->rows) {
    const std::string access = row.text(2);
    const std::string refresh = row.text(3);
    platform::Resealed newAccess = platform::reseal(from, to, access);
    platform::Resealed newRefresh = platform::reseal(from, to, refresh);
    counts.add(newAccess.outcome);
    counts.add(newRefresh.outcome);
    auto moved = [](const platform::Resealed& resealed, const std::string& stored) {
      return resealed.outcome == platform::Resealed::Outcome::kMoved ? resealed.text : stored;
    };
    if (newAccess.outcome != platform::Resealed::Outcome::kMoved &&
        newRefresh.outcome != platform::Resealed::Outcome::kMoved) {
      continue;
    }
    // The sealed texts are compared byte for byte: the column's collation ignores case.
    auto updated = db.query(
        "UPDATE `oauth_tokens` SET `access_token` = ?, `refresh_token` = ? WHERE `user` = "
        "UUID_TO_BIN(?, true) AND `service` = ? AND `access_token` COLLATE utf8mb4_bin = ? AND "
        "`refresh_token` COLLATE utf8mb4_bin = ?",
        {moved(newAccess, access), moved(newRefresh, refresh), row.text(0), row.text(1), access,
         refresh});
    if (!updated) return updated.error();
    if (updated->affectedRows == 0) {
      return Error{"Credential changed since it was read", kCredentialChanged};
    }
  }
  return counts;
}

Status removeOauthToken(store::Database& db, std::string_view userUuid, std::string_view service) {
  auto result =
      db.query("DELETE FROM `oauth_tokens` WHERE `user` = UUID_TO_BIN(?, true) AND `service` = ?",
               {std::string(userUuid), std::string(service)});
  if (!result) return result.error();
  return {};
}

Result<std::vector<User>> getAllSpotifyUsers(store::Database& db) {
  return usersWithService(db, kServiceSpotify);
}

Result<std::vector<User>> getAllNavidromeUsers(store::Database& db) {
  return usersWithService(db, kServiceNavidrome);
}

}  // namespace tunelark::accounts
