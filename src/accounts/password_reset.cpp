#include "accounts/password_reset.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "accounts/ingest_tokens.h"
#include "base/log.h"
#include "http/json.h"
#include "http/request_body.h"
#include "http/responses.h"
#include "platform/crypto.h"
#include "store/transaction_retry.h"

namespace tunelark::accounts {
namespace {

// Error code inside resetPassword's transaction: the token was gone when the change came to
// consume it (used by a concurrent change, or expired since the look-up).
constexpr ErrorKind kTokenGone = ErrorKind::kResetTokenGone;

std::string resetDigest(std::string_view token) { return platform::sha256Hex(token); }

// The same answer as the account endpoints give a caller the bounded hasher refuses.
http::Response busy() {
  http::Response refused = http::throwOkMessage("Too many requests");
  refused.status = 429;
  return refused;
}

// A member that is not a JSON string reads as the empty text, which no stored token matches
// and no password rule accepts.
std::string textMember(const boost::json::object& body, std::string_view key) {
  const auto* value = body.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

std::string resetMailBody(std::string_view clientAddress, std::string_view username,
                          std::string_view domain, std::string_view token) {
  return fmt::format(
      "Someone at {} has request a password reset for {}.\nClick the following link to reset "
      "your password: {}/reset/{}\n\nThis is link is valid for 1 hour",
      clientAddress, username, domain, token);
}

Status saveResetToken(store::Database& db, const User& user, std::string_view token) {
  // Delete and insert in one transaction, so that two requests at the same moment leave one
  // good token rather than two. The expiry comes from the database's clock, the same clock
  // every check compares it with.
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    if (auto deleted =
            tx.query("DELETE FROM `resettoken` WHERE `user` = UUID_TO_BIN(?, true)", {user.UUID});
        !deleted) {
      return deleted.error();
    }
    auto inserted = tx.query(
        "INSERT INTO `resettoken` (`user`, `token`, `expiry`) VALUES "
        "(UUID_TO_BIN(?, true), ?, NOW() + INTERVAL 1 HOUR)",
        {user.UUID, resetDigest(token)});
    if (!inserted) return inserted.error();
    return {};
  });
  return outcome.status;
}

Result<bool> checkResetToken(store::Database& db, std::string_view token) {
  if (token.empty()) return false;
  const store::SqlParam digest[] = {resetDigest(token)};
  auto counted = store::getDbCount(
      db, "SELECT COUNT(*) FROM `resettoken` WHERE `token` = ? AND `expiry` >= NOW()", digest);
  if (!counted) return counted.error();
  return *counted > 0;
}

Result<User> getUserByResetToken(store::Database& db, std::string_view token) {
  const Error invalid{"Invalid Token"};
  if (token.empty()) return invalid;
  auto found = db.query(
      "SELECT BIN_TO_UUID(`users`.`uuid`, true) FROM `users` JOIN `resettoken` ON "
      "`resettoken`.`user` = `users`.`uuid` WHERE `resettoken`.`token` = ? AND `active` = 1 "
      "AND `resettoken`.`expiry` >= NOW() LIMIT 1",
      {resetDigest(token)});
  if (!found) {
    logf("Failed to read reset token: {}", found.error().message);
    return User{};
  }
  if (found->rows.empty()) return invalid;
  auto user = getUserByUUID(db, found->rows.front().text(0));
  // Deactivated between the two reads.
  if (!user) return invalid;
  return user;
}

Status sendResetEmail(ResetServices& services, const User& user, std::string_view clientAddress) {
  std::string token = generateToken(kResetTokenLength);
  if (auto saved = saveResetToken(services.accounts.db, user, token); !saved) {
    logf("Failed to store reset token: {}", saved.error().message);
    return saved.error().withMessage("Failed to send email");
  }
  std::string body = resetMailBody(clientAddress, user.Username, services.tunelarkDomain, token);
  auto sent = services.mail.sendEmail(user.Username, user.Email, kResetSubject, body);
  if (sent) return {};
  logf("Failed to send password reset mail: {}", sent.error().message);
  if (sent.error().kind == platform::kMailRefused) return Error{"Failed to send email"};
  return sent.error();
}

Status resetPassword(AccountServices& services, std::string_view token,
                     std::string_view newPassword, std::string_view client) {
  auto user = getUserByResetToken(services.db, token);
  if (!user) return user.error();
  const Error failed{"Failed to update password"};
  if (user->UUID.empty()) return failed;
  // The hash takes seconds; it is made before the transaction so that no row stays locked
  // meanwhile.
  auto hash = services.hasher.hashPassword(newPassword, {.client = client, .account = user->UUID});
  if (!hash) {
    if (hash.error().kind == kHasherBusy) return hash.error();
    return Error{"Bad password"};
  }
  const std::string digest = resetDigest(token);
  auto outcome = store::withTransactionRetry(services.db, [&](store::Transaction& tx) -> Status {
    // Consuming the token first makes it single-use under concurrency: a second change with
    // the same token waits on the row lock and then deletes nothing.
    auto consumed = tx.query(
        "DELETE FROM `resettoken` WHERE `token` = ? AND `user` = UUID_TO_BIN(?, true) AND "
        "`expiry` >= NOW()",
        {digest, user->UUID});
    if (!consumed) return consumed.error();
    if (consumed->affectedRows == 0) return Error{"Invalid Token", kTokenGone};
    if (auto updated =
            tx.query("UPDATE `users` SET `password` = ? WHERE `uuid` = UUID_TO_BIN(?, true)",
                     {store::Blob{*hash}, user->UUID});
        !updated) {
      return updated.error();
    }
    if (auto sessions = tx.query("DELETE FROM `refresh_tokens` WHERE `user` = UUID_TO_BIN(?, true)",
                                 {user->UUID});
        !sessions) {
      return sessions.error();
    }
    return {};
  });
  if (outcome.ok()) return {};
  if (outcome.status.error().kind == kTokenGone) return Error{"Invalid Token"};
  logf("Failed to update password: {}", outcome.status.error().message);
  return failed;
}

void clearOldResetTokens(store::Database& db, const store::LeaseFence& fence) {
  auto deleted = store::fencedQuery(db, fence, "DELETE FROM `resettoken` WHERE `expiry` < NOW()");
  if (!deleted && deleted.error().kind != store::kLeaseLost) {
    logf("Failed to clear expired reset tokens: {}", deleted.error().message);
  }
}

http::Response handleSendReset(ResetServices& services, const http::Request& request,
                               const ClientAddress& ip) {
  http::RequestRequest body;
  if (auto decoded = http::decodeRequestRequest(request.body, body); !decoded) {
    return http::throwBadReq(decoded.error().message);
  }
  if (isBlankEmail(body.Email)) return http::throwOkError("Invalid Email");
  auto user = getUserByEmail(services.accounts.db, body.Email);
  if (!user) return http::throwOkError(user.error().message);
  std::string address = ip ? addressText(*ip) : std::string();
  if (address.empty()) address = "unknown";
  if (auto sent = sendResetEmail(services, *user, address); !sent) {
    return http::throwOkError(sent.error().message);
  }
  return http::throwOkMessage("Password reset email sent");
}

http::Response handleResetPassword(AccountServices& services, const http::Request& request,
                                   std::string_view client) {
  auto body = http::decodeJson(request.body);
  if (!body) return http::throwInvalidJson();
  std::string token = textMember(*body, "token");
  if (const auto* password = body->if_contains("password");
      password != nullptr && !password->is_null()) {
    std::string newPassword = textMember(*body, "password");
    if (newPassword.size() < 8) return http::throwOkError("Password must be at least 8 characters");
    if (!isPasswordCharactersValid(newPassword)) {
      return http::throwOkError(kInvalidPasswordCharacter);
    }
    if (auto changed = resetPassword(services, token, newPassword, client); !changed) {
      if (changed.error().kind == kHasherBusy) return busy();
      return http::throwOkError(changed.error().message);
    }
    return http::throwOkMessage("Password updated successfully!");
  }
  auto valid = checkResetToken(services.db, token);
  if (!valid) return http::throwOkError(valid.error().message);
  boost::json::object answer;
  if (*valid) answer["valid"] = true;
  return http::jsonAnswer(answer);
}

}  // namespace tunelark::accounts
