// Login and access tokens: HS512 JSON Web Tokens signed with the JWT secret, and the
// single-use refresh tokens behind them. Refresh tokens are stored only as SHA-256 digests;
// the client alone holds the token itself. Stateless functions on the shared pool; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "accounts/account_services.h"
#include "accounts/users.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/request_body.h"
#include "platform/crypto.h"

namespace tunelark::accounts {

// Error kind of generateJWTToken when the refresh token it was to replace had already been
// used (or was never there).
inline constexpr ErrorKind kRefreshTokenUsed = ErrorKind::kRefreshTokenUsed;
// Error kind of generateJWTToken when the account's password hash is no longer the one the
// caller checked (a reset went through meanwhile), or the account is gone or inactive.
inline constexpr ErrorKind kSessionEnded = ErrorKind::kSessionEnded;

// The claims read back from an access token. The registered claims keep their claim names.
struct CustomClaims {
  std::string Username;
  std::string Email;
  bool Admin = false;
  std::string RefreshToken;
  std::int64_t RefreshExp = 0;
  std::string aud;
  std::int64_t exp = 0;
  std::string jti;
  std::int64_t iat = 0;
  std::string iss;
  std::int64_t nbf = 0;
  std::string sub;

  // The time claims at `now` (whole seconds since the epoch), each tested only when present
  // and not zero: refused after `exp`, before `iat`, before `nbf`.
  Status Valid(std::int64_t now) const;
};

// Signs header and claims as a compact JWS with the HMAC that `digest` names. The header is
// written as given, so callers (and tests) choose its members.
std::string signJwt(const boost::json::object& header, const boost::json::object& claims,
                    std::string_view secret, platform::HmacDigest digest);

// Verifies signature (HS256, HS384 or HS512 with `secret`; "none" and every other method are
// refused) and time claims at `now`, and returns the claims. Any error means "not
// authenticated"; its text is for the log only.
Result<CustomClaims> verifyJWTToken(std::string_view token, std::string_view secret,
                                    std::int64_t now);
Result<CustomClaims> verifyJWTToken(std::string_view token, std::string_view secret, WallTime now);

// Stores a refresh token (its digest) for the account, expiring at `expiry`.
Status insertRefreshToken(store::Database& db, std::string_view userUuid, std::string_view token,
                          store::TimePoint expiry);
Status deleteRefreshToken(store::Database& db, std::string_view token);

// The active account that owns a refresh token still live at `now`, or "Invalid Refresh Token".
Result<User> isValidRefreshToken(store::Database& db, std::string_view refreshTokenStr,
                                 WallTime now);

// Makes and stores a new refresh token and returns an access token for `user` carrying it.
// `user.Password` must be the hash the caller checked the password against (or that the
// presented refresh token was found with): when the account's stored hash differs, or the
// account is no longer active, nothing is stored and the error has the code kSessionEnded.
// With `existingRefresh`, that token is consumed in the same transaction: when it is gone
// already (a second use, possibly concurrent) nothing is stored and the error has the code
// kRefreshTokenUsed. Other failures: "Failed to generate token" after a note on standard
// output.
Result<std::string> generateJWTToken(const AccountServices& services, const User& user,
                                     std::string_view existingRefresh);

// Logs in by user name, or by e-mail when the name holds "@". Returns the JSON text of the
// answer {"token": ...}, or an error text for the user. `client` is the caller's
// http::clientShareKey: the hash is made within that client's share of the bounded hasher
// and the account's. A name that no active account has is hashed all the same, against no
// account's hash, within a share of its own. A refusal of the hasher carries the code
// kHasherBusy.
Result<std::string> loginUser(AccountServices& services, const http::RequestRequest& logReq,
                              std::string_view client = {});

}  // namespace tunelark::accounts
