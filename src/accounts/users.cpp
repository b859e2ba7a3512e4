#include "accounts/users.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include "accounts/ingest_tokens.h"
#include "base/log.h"
#include "http/client_share.h"

namespace tunelark::accounts {
namespace {

constexpr size_t kMaxUsernameBytes = 64;
constexpr size_t kIngestTokenLength = 32;

constexpr std::string_view kSelectUser =
    "SELECT BIN_TO_UUID(`uuid`, true), `created_at`, `created_ip`, `modified_at`, "
    "`modified_ip`, `username`, `email`, `password`, `verified`, `admin`, `mod`, `timezone`, "
    "`token`, `visibility` FROM `users` ";

store::SqlParam addressParam(const ClientAddress& ip) {
  if (!ip) return nullptr;
  return store::Blob{*ip};
}

Result<std::optional<User>> findUser(store::Database& db, std::string_view condition,
                                     std::string_view value) {
  std::string sql = std::string(kSelectUser) + std::string(condition);
  auto result = db.query(sql, {std::string(value)});
  if (!result) return result.error();
  if (result->rows.empty()) return std::optional<User>();
  return std::optional<User>(userFromRow(result->rows.front()));
}

Result<User> lookUpUser(store::Database& db, std::string_view condition, std::string_view value,
                        std::string_view missing) {
  auto found = findUser(db, condition, value);
  if (!found) {
    logf("Failed to read user: {}", found.error().message);
    return User{};
  }
  if (!*found) return Error{std::string(missing)};
  return std::move(**found);
}

constexpr std::string_view kByUuid = "WHERE `uuid` = UUID_TO_BIN(?, true) AND `active` = 1";
constexpr std::string_view kByUsername = "WHERE `username` = ? AND `active` = 1";

const char* columnOf(UserField field) {
  switch (field) {
    case UserField::kTimezone:
      return "timezone";
    case UserField::kToken:
      return "token";
    case UserField::kVisibility:
      return "visibility";
  }
  return "timezone";
}

}  // namespace

std::optional<Visibility> visibilityFromText(std::string_view text) {
  if (text == "public") return Visibility::kPublic;
  if (text == "private") return Visibility::kPrivate;
  return std::nullopt;
}

std::string_view visibilityText(Visibility visibility) {
  return visibility == Visibility::kPrivate ? "private" : "public";
}

User userFromRow(const store::Row& row) {
  User user;
  user.UUID = row.text(0);
  user.CreatedAt = store::parseSqlTime(row.text(1)).value_or(store::TimePoint{});
  user.CreatedIp = row.text(2);
  user.ModifiedAt = store::parseSqlTime(row.text(3)).value_or(store::TimePoint{});
  user.ModifiedIP = row.text(4);
  user.Username = row.text(5);
  user.Email = row.text(6);
  user.Password = row.text(7);
  user.Verified = row.text(8) == "1";
  user.Admin = row.text(9) == "1";
  user.Mod = row.text(10) == "1";
  user.Timezone = row.text(11);
  if (row.values.size() > 12) user.Token = row.text(12);
  if (row.values.size() > 13) {
    // An unreadable value hides the account rather than show it.
    user.Visibility = visibilityFromText(row.text(13)).value_or(Visibility::kPrivate);
  }
  return user;
}

const re2::RE2& usernameRegex() {
  static const re2::RE2 pattern(R"(^[a-zA-Z0-9_\.]+$)");
  return pattern;
}

const re2::RE2& emailRegex() {
  static const re2::RE2 pattern(
      R"(^[a-zA-Z0-9.!#$%&'*+\/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return pattern;
}

Status User::updateUser(store::Database& db, UserField field, std::string_view value,
                        const ClientAddress& ip) const {
  // A new zone unmarks the period counts (kept in the old one) in the same statement, so
  // that no listen goes uncounted between the change and their rebuild; the same zone again
  // keeps them. The mark is assigned first, while `timezone` still holds the old zone.
  const bool zone = field == UserField::kTimezone;
  std::string sql = std::string("UPDATE users SET ") +
                    (zone ? "`period_counts_zone` = IF(`timezone` <=> ?, `period_counts_zone`, "
                            "NULL), "
                          : "") +
                    "`" + columnOf(field) +
                    "` = ?, modified_at = NOW(), modified_ip = ? WHERE uuid = UUID_TO_BIN(?, true)";
  auto result =
      zone ? db.query(sql, {std::string(value), std::string(value), addressParam(ip), UUID})
           : db.query(sql, {std::string(value), addressParam(ip), UUID});
  if (!result) return result.error();
  return {};
}

bool isUsernameValid(std::string_view e) {
  if (e.size() > kMaxUsernameBytes) return false;
  return re2::RE2::FullMatch(e, usernameRegex());
}

bool isEmailValid(std::string_view e, platform::MxResolver& mx) {
  if (!re2::RE2::FullMatch(e, emailRegex())) return false;
  std::string_view domain = e.substr(e.find('@') + 1);
  return mx.hasMxRecord(domain);
}

bool userAlreadyExists(store::Database& db, const http::RequestRequest& req) {
  const store::SqlParam name[] = {req.Username};
  auto byName = store::getDbCount(db, "SELECT COUNT(*) FROM users WHERE username = ?", name);
  if (!byName) {
    printText("Error querying for duplicate users: " + byName.error().message);
    return true;
  }
  if (*byName >= 1) return true;
  if (req.Email.empty()) return false;
  const store::SqlParam email[] = {req.Email};
  auto byEmail = store::getDbCount(db, "SELECT COUNT(*) FROM users WHERE email = ?", email);
  if (!byEmail) {
    printText("Error querying for duplicate users: " + byEmail.error().message);
    return true;
  }
  return *byEmail > 0;
}

Status insertUser(store::Database& db, std::string_view username, std::string_view email,
                  std::string_view password, const ClientAddress& ip) {
  auto result = db.query(
      "INSERT INTO users (uuid, created_at, created_ip, modified_at, modified_ip, username, "
      "email, password, token) VALUES (UUID_TO_BIN(UUID(), true),NOW(),?,NOW(),?,?,?,?,?)",
      {addressParam(ip), addressParam(ip), std::string(username), std::string(email),
       store::Blob{std::string(password)}, generateToken(kIngestTokenLength)});
  if (result) return {};
  // Two registrations of one name at the same moment both pass the counts; the unique keys
  // stop the second, and its author gets the same answer as after the count.
  if (result.error().kind == ErrorKind::kDuplicateKey) {
    return result.error().withMessage("Username or email already exists");
  }
  // The database's own text ("Too many connections", a deadlock) is for the log.
  logf("Failed to create user: {}", result.error().message);
  return result.error().withMessage("Failed to create user");
}

bool isPasswordCharactersValid(std::string_view password) {
  return password.find('\0') == std::string_view::npos;
}

bool isBlankEmail(std::string_view email) {
  return email.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

Status createUser(AccountServices& services, const http::RequestRequest& req,
                  const ClientAddress& ip) {
  if (req.Password.size() < 8) return Error{"Password must be at least 8 characters"};
  if (!isPasswordCharactersValid(req.Password)) return Error{kInvalidPasswordCharacter};
  if (req.Username.empty()) return Error{"A username is required"};
  if (!isUsernameValid(req.Username)) return Error{"Username contains invalid characters"};
  if (!req.Email.empty()) {
    bool valid = services.mxCheck == MxCheck::kOn ? isEmailValid(req.Email, services.mx)
                                                  : re2::RE2::FullMatch(req.Email, emailRegex());
    if (!valid) return Error{"Invalid email address"};
  }
  if (userAlreadyExists(services.db, req)) return Error{"Username or email already exists"};
  auto hash = services.hasher.hashPassword(
      req.Password, {.client = http::clientShareKey(ip.value_or(std::string()))});
  if (!hash) return hash.error();
  return insertUser(services.db, req.Username, req.Email, *hash, ip);
}

Result<User> getUserByUUID(store::Database& db, std::string_view uuid) {
  return lookUpUser(db, kByUuid, uuid, "Invalid JWT Token");
}

Result<User> getUserByUsername(store::Database& db, std::string_view username) {
  return lookUpUser(db, kByUsername, username, "Invalid Username");
}

Result<std::optional<User>> findUserByUUID(store::Database& db, std::string_view uuid) {
  return findUser(db, kByUuid, uuid);
}

Result<std::optional<User>> findUserByUsername(store::Database& db, std::string_view username) {
  return findUser(db, kByUsername, username);
}

Result<User> getUserByEmail(store::Database& db, std::string_view email) {
  // Accounts without an address hold the empty text, which " " matches under the column's
  // trailing-space padding: a blank address names no account.
  if (isBlankEmail(email)) return Error{"Invalid Email"};
  return lookUpUser(db, "WHERE `email` = ? AND `email` <> '' AND `active` = 1", email,
                    "Invalid Email");
}

std::string addressText(std::string_view bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    if (inet_ntop(AF_INET, bytes.data(), text, sizeof text) != nullptr) return text;
  } else if (bytes.size() == 16) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (bytes.substr(0, 12) == std::string_view(reinterpret_cast<const char*>(kMapped), 12)) {
      if (inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) != nullptr) return text;
    } else if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr) {
      return text;
    }
  }
  return {};
}

}  // namespace tunelark::accounts
