// Linked-service credentials: one OauthToken per user and service in `oauth_tokens`. The two
// secrets of a credential (access and refresh token) are sealed with the SecretBox before
// they are written and opened when read; a stored value that does not open reads as empty,
// with a log line. Stateless functions on the shared pool, never inside a transaction; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/users.h"
#include "base/result.h"
#include "platform/crypto.h"
#include "store/database.h"
#include "store/lease_fence.h"
#include "store/sql_time.h"

namespace tunelark::accounts {

inline constexpr std::string_view kServiceSpotify = "spotify";
inline constexpr std::string_view kServiceNavidrome = "navidrome";

struct OauthToken {
  std::string UserUUID;
  std::string Service;
  std::string AccessToken;
  std::string RefreshToken;
  store::TimePoint Expiry{};
  std::string Username;
  store::TimePoint LastSynced{};
  std::string URL;
};

// The user's credential for `service`; "No token for user" when there is none. Any other
// read failure gives the record as far as it was filled, and no error.
Result<OauthToken> getOauthToken(store::Database& db, const platform::SecretBox& secrets,
                                 std::string_view userUuid, std::string_view service);

// Writes the credential, replacing any earlier one of the same user and service. Returns the
// database's error.
Status insertOauthToken(store::Database& db, const platform::SecretBox& secrets,
                        std::string_view userUuid, std::string_view service, std::string_view token,
                        std::string_view refresh, store::TimePoint expiry,
                        std::string_view username, store::TimePoint lastSynced,
                        std::string_view url);

// A credential as read, with the sealed secrets exactly as they are stored. Every write of a
// credential seals its secrets afresh, with a new nonce, so the sealed texts name that one
// write: an unlink followed by a relink, or any other write in between, changes them.
struct StoredOauthToken {
  OauthToken token;
  std::string sealedAccessToken;
  std::string sealedRefreshToken;
};

// Error kind of updateOauthTokenIfUnchanged when the row is no longer the one read.
inline constexpr ErrorKind kCredentialChanged = ErrorKind::kCredentialChanged;

// The user's credential for `service` and its stored form; "No token for user" when there
// is none, and the database's error when the read fails (never a blank credential).
Result<StoredOauthToken> readOauthToken(store::Database& db, const platform::SecretBox& secrets,
                                        std::string_view userUuid, std::string_view service);

// Writes new secrets, expiry and last-synced time into the row `read` came from, but only if
// that row still exists exactly as it was read, so that an unlink or a relink made in the
// meantime stays. User name and address are kept. The write is made under `fence` (a poll's).
// Returns "Credential changed since it was read" (kind kCredentialChanged) when nothing was
// written, or the fence's error (store::kLeaseLost), or the database's.
Status updateOauthTokenIfUnchanged(store::Database& db, const platform::SecretBox& secrets,
                                   const StoredOauthToken& read, std::string_view token,
                                   std::string_view refresh, store::TimePoint expiry,
                                   store::TimePoint lastSynced,
                                   const store::LeaseFence& fence = store::LeaseFence::none());

// Moves the secrets of every credential that open under `from` to the key of `to`, each row
// written only if it still holds what was read. Returns the counts of secrets moved, left
// (empty or already under `to`) and opening under neither key, or the database's error;
// "Credential changed since it was read" (kCredentialChanged) when a row changed meanwhile,
// after which running it again moves the rest.
Result<platform::ResealCounts> resealOauthTokens(store::Database& db,
                                                 const platform::SecretBox& from,
                                                 const platform::SecretBox& to);

// Removes the credential; removing one that does not exist is no error.
Status removeOauthToken(store::Database& db, std::string_view userUuid, std::string_view service);

// The active users with a credential of the service (twelve columns of User; Active and
// Token stay empty), in the database's order. On failure logs the cause and returns an error;
// the users read before a failing row are lost with it, since callers test only the error.
Result<std::vector<User>> getAllSpotifyUsers(store::Database& db);
Result<std::vector<User>> getAllNavidromeUsers(store::Database& db);

}  // namespace tunelark::accounts
