// Accounts: the User record, the rules a new account must pass, the insert, the one-column
// update and the three look-ups. Stateless functions on the shared pool (no transaction);
// the two compiled patterns are built once and shared read-only, so everything here is safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_services.h"
#include "base/result.h"
#include "http/request_body.h"
#include "store/database.h"
#include "store/sql_time.h"

namespace re2 {
class RE2;
}

namespace tunelark::accounts {

// A client address as stored: the 16 raw bytes, or nothing when the request's address could
// not be parsed (stored as NULL).
using ClientAddress = std::optional<std::string>;

// The columns updateUser may change. An enum rather than a text, because the column name is
// pasted into the statement.
enum class UserField { kTimezone, kToken, kVisibility };

// Who may see the account's listens, charts, activity and now playing (accounts/visibility.h):
// everyone, or the account itself and the administrators.
enum class Visibility { kPublic, kPrivate };

// "public" and "private", as stored and as the API writes them; nothing for any other text.
std::optional<Visibility> visibilityFromText(std::string_view text);
std::string_view visibilityText(Visibility visibility);

struct User {
  std::string UUID;
  store::TimePoint CreatedAt{};
  std::string CreatedIp;  // raw address bytes; empty when NULL
  store::TimePoint ModifiedAt{};
  std::string ModifiedIP;
  std::string Username;
  std::string Password;  // the bcrypt hash
  std::string Email;
  bool Verified = false;
  bool Active = false;  // not filled by the look-ups, which read active accounts only
  bool Admin = false;
  bool Mod = false;
  std::string Timezone;
  std::string Token;
  accounts::Visibility Visibility = accounts::Visibility::kPublic;

  // Sets one column, modified_at to NOW() and modified_ip to `ip`. Returns the database's
  // error unchanged.
  Status updateUser(store::Database& db, UserField field, std::string_view value,
                    const ClientAddress& ip) const;
};

const re2::RE2& usernameRegex();
const re2::RE2& emailRegex();

// The answer to a password holding a NUL byte, which bcrypt would cut short there.
inline constexpr const char* kInvalidPasswordCharacter = "Password contains an invalid character";

// False when the password holds a character no password may hold (NUL).
bool isPasswordCharactersValid(std::string_view password);

// True for the empty text and text of white space only, which name no e-mail address.
bool isBlankEmail(std::string_view email);

// At most 64 bytes of ASCII letters, digits, "_" and ".".
bool isUsernameValid(std::string_view e);
// Matches emailRegex and its domain has at least one MX record.
bool isEmailValid(std::string_view e, platform::MxResolver& mx);

// Whether the user name, or the non-empty e-mail address, is taken (inactive accounts
// included). A failed count counts as taken, after a note on standard output.
bool userAlreadyExists(store::Database& db, const http::RequestRequest& req);

// Inserts an active account with a new 32-letter ingest token. A duplicate user name or
// e-mail gives "Username or email already exists"; other failures the database's error.
Status insertUser(store::Database& db, std::string_view username, std::string_view email,
                  std::string_view password, const ClientAddress& ip);

// Validates, hashes and inserts. The error text is for the user; a refusal of the bounded
// hasher (within the share of the client at `ip`) carries the code kHasherBusy.
Status createUser(AccountServices& services, const http::RequestRequest& req,
                  const ClientAddress& ip);

// One active account. No matching row: "Invalid JWT Token", "Invalid Username" or
// "Invalid Email"; a blank e-mail address matches no account. Any other failure gives an
// incomplete (normally empty) record and no error.
// The account in a row whose columns are, in this order: BIN_TO_UUID(`uuid`, true),
// `created_at`, `created_ip`, `modified_at`, `modified_ip`, `username`, `email`, `password`,
// `verified`, `admin`, `mod`, `timezone` and, when the row has them, `token` and
// `visibility` (public when absent).
User userFromRow(const store::Row& row);

Result<User> getUserByUUID(store::Database& db, std::string_view uuid);
Result<User> getUserByUsername(store::Database& db, std::string_view username);
// The active account of that UUID or name; nothing when there is none. A failed read is an
// error, which callers that answer clients must tell from a missing account.
Result<std::optional<User>> findUserByUUID(store::Database& db, std::string_view uuid);
Result<std::optional<User>> findUserByUsername(store::Database& db, std::string_view username);
Result<User> getUserByEmail(store::Database& db, std::string_view email);

// The usual text of a stored address: dotted quad for IPv4 (also IPv4-mapped IPv6), RFC 5952
// for IPv6, the empty text for none.
std::string addressText(std::string_view bytes);

}  // namespace tunelark::accounts
