#include "accounts/login_tokens.h"

#include <cctype>

#include <boost/json/parse.hpp>

#include "accounts/ingest_tokens.h"
#include "base/log.h"
#include "http/json.h"
#include "store/sql_time.h"
#include "store/transaction_retry.h"

namespace tunelark::accounts {
namespace {

constexpr size_t kRefreshTokenLength = 64;

std::int64_t wholeSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

Result<boost::json::object> decodeSegment(std::string_view segment) {
  auto bytes = platform::base64UrlDecode(segment);
  if (!bytes) return Error{"token segment is not base64url"};
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*bytes, ec);
  if (ec || !value.is_object()) return Error{"token segment is not a JSON object"};
  return std::move(value.as_object());
}

Result<platform::HmacDigest> digestFor(const boost::json::object& header) {
  // The key is a shared secret, so only the HMAC family can be right; taking the method from
  // the header is safe because every accepted method uses that same secret.
  const auto* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Error{"token has no signing method"};
  std::string_view name = alg->as_string();
  if (name == "HS256") return platform::HmacDigest::kSha256;
  if (name == "HS384") return platform::HmacDigest::kSha384;
  if (name == "HS512") return platform::HmacDigest::kSha512;
  return Error{"signing method " + std::string(name) + " is not accepted"};
}

// Refresh tokens are kept as digests, so a copy of the table does not let anyone refresh.
std::string refreshDigest(std::string_view token) { return platform::sha256Hex(token); }

}  // namespace

Status CustomClaims::Valid(std::int64_t now) const {
  if (exp != 0 && now > exp) return Error{"token is expired"};
  if (iat != 0 && now < iat) return Error{"token used before issued"};
  if (nbf != 0 && now < nbf) return Error{"token is not valid yet"};
  return {};
}

std::string signJwt(const boost::json::object& header, const boost::json::object& claims,
                    std::string_view secret, platform::HmacDigest digest) {
  std::string signingInput = platform::base64UrlEncode(http::encodeJson(header)) + "." +
                             platform::base64UrlEncode(http::encodeJson(claims));
  std::string signature = platform::hmac(digest, secret, signingInput);
  return signingInput + "." + platform::base64UrlEncode(signature);
}

Result<CustomClaims> verifyJWTToken(std::string_view token, std::string_view secret,
                                    std::int64_t now) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error{"token is not in compact form"};
  }
  auto header = decodeSegment(token.substr(0, first));
  if (!header) return header.error();
  auto payload = decodeSegment(token.substr(first + 1, second - first - 1));
  if (!payload) return payload.error();

  CustomClaims claims;
  http::RecordReader reader(*payload);
  reader.text("username", claims.Username)
      .text("email", claims.Email)
      .boolean("admin", claims.Admin)
      .text("refresh_token", claims.RefreshToken)
      .integer("refresh_exp", claims.RefreshExp)
      .text("aud", claims.aud)
      .integer("exp", claims.exp)
      .text("jti", claims.jti)
      .integer("iat", claims.iat)
      .text("iss", claims.iss)
      .integer("nbf", claims.nbf)
      .text("sub", claims.sub);
  if (!reader.ok()) return Error{reader.failure()};

  auto digest = digestFor(*header);
  if (!digest) return digest.error();
  auto signature = platform::base64UrlDecode(token.substr(second + 1));
  std::string expected = platform::hmac(*digest, secret, token.substr(0, second));
  // An HMAC that failed gives no digest; an empty signature must never match it.
  if (!signature || expected.empty() || !platform::constantTimeEquals(*signature, expected)) {
    return Error{"signature is invalid"};
  }
  if (auto valid = claims.Valid(now); !valid) return valid.error();
  return claims;
}

Result<CustomClaims> verifyJWTToken(std::string_view token, std::string_view secret, WallTime now) {
  return verifyJWTToken(token, secret, wholeSeconds(now));
}

Status insertRefreshToken(store::Database& db, std::string_view userUuid, std::string_view token,
                          store::TimePoint expiry) {
  // The expiry is written here rather than left to the column default, so that it always
  // equals the refresh_exp the client is told.
  auto result = db.query(
      "INSERT INTO `refresh_tokens` (`uuid`, `user`, `token`, `expiry`) VALUES "
      "(UUID_TO_BIN(?,true),UUID_TO_BIN(?,true),?,?)",
      {platform::newUUID(), std::string(userUuid), refreshDigest(token),
       store::formatSqlTime(std::chrono::floor<std::chrono::seconds>(expiry))});
  if (!result) return result.error();
  return {};
}

Status deleteRefreshToken(store::Database& db, std::string_view token) {
  auto result = db.query("DELETE FROM `refresh_tokens` WHERE `token` = ?", {refreshDigest(token)});
  if (!result) return result.error();
  return {};
}

Result<User> isValidRefreshToken(store::Database& db, std::string_view refreshTokenStr,
                                 std::chrono::system_clock::time_point now) {
  const Error invalid{"Invalid Refresh Token"};
  auto result = db.query(
      "SELECT BIN_TO_UUID(`uuid`, true), BIN_TO_UUID(`user`, true), `token`, `expiry` FROM "
      "`refresh_tokens` WHERE `token` = ?",
      {refreshDigest(refreshTokenStr)});
  if (!result || result->rows.empty()) return invalid;
  const store::Row& row = result->rows.front();
  auto expiry = store::parseSqlTime(row.text(3));
  if (!expiry) return invalid;
  if (wholeSeconds(now) > wholeSeconds(*expiry)) return invalid;
  auto owner = getUserByUUID(db, row.text(1));
  if (!owner) return invalid;
  return owner;
}

Result<std::string> generateJWTToken(const AccountServices& services, const User& user,
                                     std::string_view existingRefresh) {
  std::string refresh = generateToken(kRefreshTokenLength);
  auto now = services.now();
  auto refreshExpiry = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 services.tokens.refreshLifetime);
  auto accessExpiry = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                services.tokens.accessLifetime);

  boost::json::object header;
  header["alg"] = "HS512";
  header["typ"] = "JWT";
  boost::json::object claims;
  claims["sub"] = user.UUID;
  claims["username"] = user.Username;
  claims["email"] = user.Email;
  claims["admin"] = user.Admin;
  claims["mod"] = user.Mod;
  claims["iat"] = wholeSeconds(now);
  claims["exp"] = wholeSeconds(accessExpiry);
  claims["refresh_token"] = refresh;
  claims["refresh_exp"] = wholeSeconds(refreshExpiry);
  std::string token =
      signJwt(header, claims, services.tokens.secret, platform::HmacDigest::kSha512);

  const Error failed{"Failed to generate token"};
  // The account row is read under a shared lock, so that a password change, which updates
  // the row and then deletes the account's refresh tokens in one transaction, either comes
  // first (and the hash no longer matches) or waits until this refresh token exists (and
  // deletes it). A login or refresh that checked the old password while a reset went through
  // therefore never leaves a working refresh token behind.
  auto outcome = store::withTransactionRetry(services.db, [&](store::Transaction& tx) -> Status {
    auto current = tx.query(
        "SELECT `password` FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) AND `active` = 1 "
        "LOCK IN SHARE MODE",
        {user.UUID});
    if (!current) return current.error();
    if (current->rows.empty() || user.Password.empty() ||
        !platform::constantTimeEquals(current->rows.front().text(0), user.Password)) {
      return Error{"Invalid Refresh Token", kSessionEnded};
    }
    if (!existingRefresh.empty()) {
      // The presented token is consumed before the new one exists: a second refresh with the
      // same token waits on the row lock and then deletes nothing, so a token serves exactly
      // once even under concurrency; and a failed insert rolls the delete back, leaving the
      // presented token usable.
      auto consumed = tx.query("DELETE FROM `refresh_tokens` WHERE `token` = ?",
                               {refreshDigest(existingRefresh)});
      if (!consumed) return consumed.error();
      if (consumed->affectedRows == 0) return Error{"Invalid Refresh Token", kRefreshTokenUsed};
    }
    auto inserted = tx.query(
        "INSERT INTO `refresh_tokens` (`uuid`, `user`, `token`, `expiry`) VALUES "
        "(UUID_TO_BIN(?,true),UUID_TO_BIN(?,true),?,?)",
        {platform::newUUID(), user.UUID, refreshDigest(refresh),
         store::formatSqlTime(std::chrono::floor<std::chrono::seconds>(refreshExpiry))});
    if (!inserted) return inserted.error();
    return {};
  });
  if (outcome.ok()) return token;
  const Error& error = outcome.status.error();
  if (error.kind == kRefreshTokenUsed || error.kind == kSessionEnded) return error;
  printLine("Failed to store refresh token: " + error.message);
  return failed;
}

Result<std::string> loginUser(AccountServices& services, const http::RequestRequest& logReq,
                              std::string_view client) {
  if (logReq.Username.empty()) return Error{"A username is required"};
  if (logReq.Password.empty()) return Error{"A password is required"};
  const Error refused{"Invalid Username or Password"};
  std::string sql =
      "SELECT BIN_TO_UUID(`uuid`, true), `username`, `email`, `password`, `admin`, `mod` FROM "
      "`users` WHERE ";
  // An account without an address has the empty e-mail, which a blank name would match
  // under the column's trailing-space padding; a name holding "@" is never blank, but the
  // condition says what is meant.
  sql += logReq.Username.find('@') != std::string::npos
             ? "`email` = ? AND `email` <> '' AND `active` = 1"
             : "`username` = ? AND `active` = 1";
  auto result = services.db.query(sql, {logReq.Username});
  if (!result) {
    logf("Failed to read user for login: {}", result.error().message);
    return refused;
  }
  if (result->rows.empty()) {
    // A name with no account costs the hash a wrong password costs, so that the time of the
    // answer does not tell whether the account exists; and the name takes a share of the hasher
    // as an account would, so that a flood against it is refused the same way too.
    std::string asked = "name:" + logReq.Username;
    for (char& c : asked) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto spent = services.hasher.isValidPasswordOfNoAccount(logReq.Password,
                                                            {.client = client, .account = asked});
    if (!spent) return spent.error();
    return refused;
  }
  const store::Row& row = result->rows.front();
  User account;
  account.UUID = row.text(0);
  account.Username = row.text(1);
  account.Email = row.text(2);
  account.Password = row.text(3);
  account.Admin = row.text(4) == "1";
  account.Mod = row.text(5) == "1";

  auto matches = services.hasher.isValidPassword(logReq.Password, account.Password,
                                                 {.client = client, .account = account.UUID});
  if (!matches) return matches.error();
  if (!*matches) return refused;

  auto token = generateJWTToken(services, account, "");
  // The password was changed while it was being checked: it is no longer the password.
  if (!token && token.error().kind == kSessionEnded) return refused;
  if (!token) {
    logf("Error generating JWT: {}", token.error().message);
    return Error{"Error logging in"};
  }
  return http::encodeRequestResponse(http::tokenAnswer(*token));
}

}  // namespace tunelark::accounts
