// Password reset by mail: the reset-token store, the mail with the link, the password change
// with a token, the hourly clean-up of expired tokens, and the two HTTP handlers (ask for a
// reset mail; check a token or set a new password with it).
//
// Reset tokens are 16 letters. Only their SHA-256 digests are stored, so a copy of the table
// resets no password; the mail carries the token itself. A token is good for one hour by the
// database's clock and serves one password change: the change deletes it, together with the
// account's refresh tokens, so that sessions opened with the old password cannot be renewed;
// a login or refresh that checked the old hash and has not yet stored its refresh token gets
// none (generateJWTToken).
//
// Stateless functions on the shared pool; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_services.h"
#include "accounts/users.h"
#include "base/result.h"
#include "http/message.h"
#include "platform/mail.h"
#include "store/lease_fence.h"

namespace tunelark::accounts {

inline constexpr size_t kResetTokenLength = 16;
inline constexpr std::string_view kResetSubject = "TuneLark - Password Reset";

struct ResetServices {
  AccountServices& accounts;
  platform::MailSender& mail;
  std::string tunelarkDomain;  // the front-end's public address, put before "/reset/"
};

// The mail's text for a reset of `username` asked from `clientAddress` (a text; "unknown"
// when the request's address did not parse).
std::string resetMailBody(std::string_view clientAddress, std::string_view username,
                          std::string_view domain, std::string_view token);

// Replaces the account's reset token with `token`, good until one hour after now by the
// database's clock. Returns the database's error.
Status saveResetToken(store::Database& db, const User& user, std::string_view token);

// Whether a good reset token with this text exists. "Error fetching data" when the count
// fails.
Result<bool> checkResetToken(store::Database& db, std::string_view token);

// The active account that owns a good reset token, or "Invalid Token". Any other failure
// gives an incomplete (normally empty) record and no error, as the other look-ups do.
Result<User> getUserByResetToken(store::Database& db, std::string_view token);

// Issues a token for the account and mails the link. The error is for the user: the
// database's text when the token cannot be stored (no mail is sent then), the transport's
// text when the mail service cannot be reached, "Failed to send email" when it refuses the
// mail (logged with its status and error text). The stored token stays in both mail cases.
Status sendResetEmail(ResetServices& services, const User& user, std::string_view clientAddress);

// Sets the password of the account that owns the good reset token `token`, and in the same
// transaction deletes that token and the account's refresh tokens. Errors for the user:
// "Invalid Token" (also when the token was used or expired meanwhile), "Bad password",
// "Failed to update password"; a refusal of the bounded hasher (within the share of
// `client`, an http::clientShareKey, and of the account) carries kHasherBusy.
Status resetPassword(AccountServices& services, std::string_view token,
                     std::string_view newPassword, std::string_view client = {});

// Deletes the reset tokens that expired before the database's current time, under `fence`
// (the hourly job's). Failures are logged only; a lost lease, which its job logs, is not.
void clearOldResetTokens(store::Database& db,
                         const store::LeaseFence& fence = store::LeaseFence::none());

// POST /sendreset: {"email": ...}.
http::Response handleSendReset(ResetServices& services, const http::Request& request,
                               const ClientAddress& ip);
// POST /resetpassword: {"token": ...} checks the token; {"token": ..., "password": ...} sets
// the password. A password holding a NUL byte is refused with
// "Password contains an invalid character".
http::Response handleResetPassword(AccountServices& services, const http::Request& request,
                                   std::string_view client = {});

}  // namespace tunelark::accounts
