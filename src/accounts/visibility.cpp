#include "accounts/visibility.h"

#include "base/log.h"
#include "http/responses.h"

namespace tunelark::accounts {
namespace {

// Whether UUID_TO_BIN might take the text: at most 38 characters, 32 hexadecimal digits once
// dashes and braces are set aside. Wider than the forms the function takes (dashed, bare,
// dashed in braces, in either letter case), so that none of them escapes the look-up; a text
// outside it names no account and goes on unchanged, to be answered as it always was.
bool mayNameAnAccount(std::string_view text) {
  if (text.size() > 38) return false;
  size_t digits = 0;
  for (char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++digits;
  }
  return digits == 32;
}

}  // namespace

bool mayRead(store::Database& db, const Reader& reader, std::string_view ownerUuid,
             Visibility visibility) {
  if (visibility == Visibility::kPublic) return true;
  if (!reader) return false;
  if (*reader == ownerUuid) return true;
  // The right is read from the account, not the token, as the administrator guard reads it.
  auto admin = db.query(
      "SELECT 1 FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) AND `active` = 1 AND "
      "`admin` = 1",
      {*reader});
  if (!admin) logf("Failed to read the rights of {}: {}", *reader, admin.error().message);
  return admin && !admin->rows.empty();
}

std::string readableUuid(store::Database& db, const Reader& reader, std::string_view uuid) {
  if (!mayNameAnAccount(uuid)) return std::string(uuid);
  // Inactive accounts too: their listens are served by UUID as those of active ones.
  auto owner = db.query(
      "SELECT BIN_TO_UUID(`uuid`, true), `visibility` FROM `users` WHERE `uuid` = "
      "UUID_TO_BIN(?, true)",
      {std::string(uuid)});
  if (!owner) {
    logf("Failed to read the visibility of {}: {}", uuid, owner.error().message);
    return std::string(kNoAccountUuid);
  }
  if (owner->rows.empty()) return std::string(uuid);
  const store::Row& row = owner->rows.front();
  Visibility visibility = visibilityFromText(row.text(1)).value_or(Visibility::kPrivate);
  if (mayRead(db, reader, row.text(0), visibility)) return std::string(uuid);
  return std::string(kNoAccountUuid);
}

Result<User> getReadableUserByUsername(store::Database& db, const Reader& reader,
                                       std::string_view username) {
  auto user = getUserByUsername(db, username);
  // An empty record is a failed read, which every caller answers as an unknown name.
  if (!user || user->UUID.empty()) return user;
  if (!mayRead(db, reader, user->UUID, user->Visibility)) return Error{"Invalid Username"};
  return user;
}

http::Request readableRequest(store::Database& db, const Reader& reader,
                              const http::Request& request) {
  http::Request readable = request;
  for (auto& [name, value] : readable.pathVariables) {
    if (name == "uuid") {
      value = readableUuid(db, reader, value);
    } else if (name == "username" && !value.empty()) {
      auto user = getReadableUserByUsername(db, reader, value);
      if (!user || user->UUID.empty()) value = kNoAccountName;
    }
  }
  return readable;
}

http::Handler readerMiddleware(http::Handler next, store::Database& db, std::string secret,
                               WallClock now) {
  return [next = std::move(next), &db, secret = std::move(secret),
          now = std::move(now)](const http::Request& request) {
    Reader reader;
    if (request.headers.has("Authorization")) {
      auto claims = verifyJWTToken(bearerToken(request), secret, now());
      if (!claims) return http::throwUnauthorized("Invalid JWT Token");
      reader = claims->sub;
    }
    return next(readableRequest(db, reader, request));
  };
}

JwtHandler readerMiddleware(JwtHandler next, store::Database& db) {
  return [next = std::move(next), &db](const http::Request& request, const CustomClaims& claims,
                                       const std::string& /*reqUuid*/) {
    http::Request readable = readableRequest(db, claims.sub, request);
    std::string uuid(readable.pathVariable("uuid"));
    return next(readable, claims, uuid);
  };
}

}  // namespace tunelark::accounts
