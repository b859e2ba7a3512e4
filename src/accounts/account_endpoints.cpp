#include "accounts/account_endpoints.h"

#include <date/tz.h>
#include <boost/json/object.hpp>

#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "accounts/credentials.h"
#include "accounts/ingest_tokens.h"
#include "http/json.h"
#include "http/request_body.h"
#include "http/responses.h"
#include "store/config_table.h"

namespace tunelark::accounts {
namespace {

constexpr std::string_view kRegistrationKey = "REGISTRATION_ENABLED";
constexpr size_t kIngestTokenLength = 32;

// The answer to a caller refused by the bounded hasher: the same as the rate limiters', since
// it asks for the same thing (come back later).
http::Response busy() {
  http::Response refused = http::throwOkMessage("Too many requests");
  refused.status = 429;
  return refused;
}

std::string valueText(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return http::encodeJson(value);
}

std::optional<Visibility> visibilityOf(const boost::json::value& value) {
  if (!value.is_string()) return std::nullopt;
  return visibilityFromText(value.as_string());
}

}  // namespace

bool isValidTimezone(std::string_view name, std::string_view zoneRoot) {
  if (name.empty()) return true;
  if (name.size() > 255 || name.find("..") != std::string_view::npos || name.front() == '/' ||
      name.front() == '\\' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = std::string(zoneRoot) + "/" + std::string(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The folder also holds tables and notes; only compiled zone files start with "TZif".
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  file.read(magic, sizeof magic);
  if (file.gcount() != 4 || std::string_view(magic, 4) != "TZif") return false;
  // The leap-second and POSIX copies of the zones, and "Factory", are compiled zone files but
  // not zones of the calendar library, which the charts read periods with.
  try {
    (void)date::locate_zone(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

http::Response handleRegister(AccountServices& services, const http::Request& request,
                              const ClientAddress& ip) {
  std::string enabled = services.cache.getRedisVal(kRegistrationKey);
  if (enabled.empty()) {
    auto stored = store::getConfigValue(services.db, kRegistrationKey);
    if (!stored) return http::throwOkError("Error checking if registration is enabled");
    enabled = *stored;
    (void)services.cache.setRedisVal(kRegistrationKey, enabled);
  }
  if (enabled == "0") return http::throwOkError("Registration is currently disabled");

  http::RequestRequest body;
  if (auto decoded = http::decodeRequestRequest(request.body, body); !decoded) {
    return http::throwBadReq(decoded.error().message);
  }
  if (auto created = createUser(services, body, ip); !created) {
    if (created.error().kind == kHasherBusy) return busy();
    return http::throwOkError(created.error().message);
  }
  return http::throwOkMessage("User created succesfully. You may now login");
}

http::Response handleLogin(AccountServices& services, const http::Request& request,
                           std::string_view client) {
  http::RequestRequest body;
  if (auto decoded = http::decodeRequestRequest(request.body, body); !decoded) {
    return http::throwBadReq(decoded.error().message);
  }
  auto answer = loginUser(services, body, client);
  if (!answer) {
    if (answer.error().kind == kHasherBusy) return busy();
    return http::throwOkError(answer.error().message);
  }
  http::Response response;
  response.body = std::move(*answer);
  return response;
}

http::Response handleTokenRefresh(AccountServices& services, const http::Request& request) {
  // A body that does not decode is not refused as such: it leaves the token empty (or as far
  // as it was read), which no stored token matches.
  http::RequestRequest body;
  (void)http::decodeRequestRequest(request.body, body);
  auto owner = isValidRefreshToken(services.db, body.Token, services.now());
  if (!owner) return http::throwOkError("Invalid refresh token");
  auto token = generateJWTToken(services, *owner, body.Token);
  if (!token) {
    if (token.error().kind == kRefreshTokenUsed || token.error().kind == kSessionEnded) {
      return http::throwOkError("Invalid refresh token");
    }
    return http::throwOkError("Failed to refresh Token");
  }
  http::Response response;
  response.body = http::encodeRequestResponse(http::tokenAnswer(*token));
  return response;
}

http::Response getUser(AccountServices& services, const http::Request& /*request*/,
                       const CustomClaims& claims, const std::string& /*reqUser*/) {
  auto user = getUserByUUID(services.db, claims.sub);
  // A failed read gives an empty record and no error; it must not be shown as the account.
  if (!user || user->UUID.empty()) return http::throwOkError("Failed to fetch user information");
  std::string navidromeServer;
  if (auto navidrome = accounts::getOauthToken(services.db, services.secrets, user->UUID,
                                               accounts::kServiceNavidrome);
      navidrome) {
    navidromeServer = navidrome->URL;
  }
  std::string spotifyUsername;
  if (auto spotify = accounts::getOauthToken(services.db, services.secrets, user->UUID,
                                             accounts::kServiceSpotify);
      spotify) {
    spotifyUsername = spotify->Username;
  }
  // The record is built member by member: the password hash and the flags active, admin and
  // mod are never part of it.
  boost::json::object body;
  body["uuid"] = user->UUID;
  body["created_at"] = http::formatTime(user->CreatedAt);
  body["created_ip"] = addressText(user->CreatedIp);
  body["modified_at"] = http::formatTime(user->ModifiedAt);
  body["modified_ip"] = addressText(user->ModifiedIP);
  body["username"] = user->Username;
  body["email"] = user->Email;
  body["verified"] = user->Verified;
  body["spotify_username"] = spotifyUsername;
  body["timezone"] = user->Timezone;
  body["token"] = user->Token;
  body["navidrome_server"] = navidromeServer;
  body["visibility"] = visibilityText(user->Visibility);
  return http::jsonAnswer(body);
}

http::Response patchUser(AccountServices& services, const http::Request& request,
                         const CustomClaims& claims, const std::string& /*reqUser*/,
                         const ClientAddress& ip) {
  auto user = getUserByUUID(services.db, claims.sub);
  if (!user || user->UUID.empty()) return http::throwOkError("Failed to fetch user information");
  // A body that does not decode changes nothing and is still answered as a success.
  auto members = http::decodeJson(request.body);
  if (members) {
    // Checked before anything changes, so that a refused request changes nothing. A zone the
    // charts cannot read would have them refuse every viewer of the account.
    for (const auto& member : *members) {
      if (member.key() == "visibility" && !visibilityOf(member.value())) {
        return http::throwBadReq("Unknown visibility");
      }
      if (member.key() == "timezone" && !isValidTimezone(valueText(member.value()))) {
        return http::throwBadReq("Unknown time zone");
      }
    }
    for (const auto& member : *members) {
      if (member.key() == "timezone") {
        (void)user->updateUser(services.db, UserField::kTimezone, valueText(member.value()), ip);
      } else if (member.key() == "token") {
        if (user->updateUser(services.db, UserField::kToken, generateToken(kIngestTokenLength), ip)
                .ok()) {
          // A token is replaced because it may have leaked; its cached resolution would keep it
          // working for another day. An empty entry reads as a miss, and the table no longer
          // has the token.
          services.cache.setRedisValTtl(ingestTokenCacheKey(user->Token), "",
                                        std::chrono::seconds(1));
        }
      } else if (member.key() == "visibility") {
        (void)user->updateUser(services.db, UserField::kVisibility,
                               visibilityText(*visibilityOf(member.value())), ip);
      }
    }
  }
  return http::throwOkMessage("User updated successfully");
}

}  // namespace tunelark::accounts
