#include "reads/settings_endpoints.h"

#include <boost/json/object.hpp>

#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "store/config_table.h"

namespace tunelark::reads {
namespace {

std::string memberText(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  // Any other JSON value is stored in its JSON text form ("5", "true", "null", "[1]").
  return http::encodeJson(value);
}

}  // namespace

http::Response getConfig(store::Database& db, const http::Request& /*request*/,
                         const std::string& /*jwtUser*/) {
  auto configs = store::getAllConfigs(db);
  if (!configs) return http::throwOkError("Failed to fetch configs");
  boost::json::object map;
  // std::map iterates in ascending key order, which is the order maps are written in.
  for (const auto& [key, value] : *configs) {
    if (key == kSpotifySecretKey) {
      map[key] = value.empty() ? std::string_view() : kSecretMask;
    } else {
      map[key] = value;
    }
  }
  boost::json::object body;
  body["configs"] = std::move(map);
  return http::jsonAnswer(body);
}

http::Response postConfig(store::Database& db, store::Cache& cache,
                          const platform::SecretBox& secrets, const http::Request& request,
                          const std::string& /*jwtUser*/) {
  auto members = http::decodeJson(request.body);
  if (!members) return http::throwInvalidJson();
  for (const auto& member : *members) {
    std::string_view key = member.key();
    std::string text = memberText(member.value());
    if (key == kSpotifySecretKey) {
      // The mask is what GET showed; sending it back means "keep the stored secret".
      if (text == kSecretMask) continue;
      std::string stored;
      if (!text.empty()) {
        auto sealed = secrets.seal(text);
        if (!sealed) {
          logf("Failed to encrypt {}: {}", key, sealed.error().message);
          return http::throwOkError("Failed to update config value.");
        }
        stored = std::move(*sealed);
      }
      if (auto updated = store::updateConfigValue(db, key, stored); !updated) {
        return http::throwOkError(updated.error().message);
      }
      continue;
    }
    if (auto updated = store::updateConfigValue(db, key, text); !updated) {
      return http::throwOkError(updated.error().message);
    }
    // Only a real setting goes to the cache: the name is the caller's text and shares the
    // cache with the service's own keys, so "user_token:<any text>" would otherwise make an
    // ingest token for any account.
    if (store::getConfigValue(db, key)) (void)cache.setRedisVal(key, text);
  }
  return http::throwOkMessage("Config updated successfully");
}

Result<std::string> getSpotifyApiSecret(store::Database& db, const platform::SecretBox& secrets) {
  auto stored = store::getConfigValue(db, kSpotifySecretKey);
  if (!stored) return stored.error();
  if (stored->empty()) return std::string();
  auto opened = secrets.open(*stored);
  if (!opened) {
    logf("Failed to decrypt {}: {}", kSpotifySecretKey, opened.error().message);
    return std::string();
  }
  return std::move(*opened);
}

Result<platform::Resealed::Outcome> resealSpotifyApiSecret(store::Database& db,
                                                           const platform::SecretBox& from,
                                                           const platform::SecretBox& to) {
  auto stored = store::getConfigValue(db, kSpotifySecretKey);
  if (!stored) return platform::Resealed::Outcome::kUnchanged;
  platform::Resealed resealed = platform::reseal(from, to, *stored);
  if (resealed.outcome == platform::Resealed::Outcome::kMoved) {
    if (auto updated = store::updateConfigValue(db, kSpotifySecretKey, resealed.text); !updated) {
      return updated.error();
    }
  }
  return resealed.outcome;
}

}  // namespace tunelark::reads
