#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tunelark::app {
namespace {

std::optional<long long> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size() ||
      std::isspace(static_cast<unsigned char>(copy[0]))) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseLifetime(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  double seconds = std::trunc(value);
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Result<Settings> readSettings(const EnvironmentLookup& lookup) {
  Settings settings;
  settings.JwtToken = lookup("JWT_SECRET");
  if (settings.JwtToken.empty()) return Error{"JWT_SECRET required in .env"};
  if (auto text = lookup("JWT_EXPIRY"); !text.empty()) {
    auto lifetime = parseLifetime(text);
    if (!lifetime) return Error{"Invalid JWT_EXPIRY value"};
    settings.JwtExpiry = *lifetime;
  }
  if (auto text = lookup("REFRESH_EXPIRY"); !text.empty()) {
    auto lifetime = parseLifetime(text);
    if (!lifetime) return Error{"Invalid REFRESH_EXPIRY value"};
    settings.RefereshExpiry = *lifetime;
  }
  settings.DataDirectory = lookup("DATA_DIRECTORY");
  if (settings.DataDirectory.empty()) return Error{"DATA_DIRECTORY required in .env"};
  settings.FrontendDirectory = lookup("FRONTEND_DIRECTORY");
  if (settings.FrontendDirectory.empty()) return Error{"FRONTEND_DIRECTORY required in .env"};
  settings.ApiDocsDirectory = lookup("API_DOCS_DIRECTORY");
  if (settings.ApiDocsDirectory.empty()) return Error{"API_DOCS_DIRECTORY required in .env"};
  settings.ReverseProxies = splitAtCommas(lookup("REVERSE_PROXIES"));
  settings.DevMode = lower(lookup("DEV_MODE")) == "true";
  if (auto port = lookup("PORT"); !port.empty()) settings.Port = port;

  if (auto status = store::parseHostAndPort(lookup("MYSQL_HOST"), settings.database); !status) {
    return status.error();
  }
  settings.database.user = lookup("MYSQL_USER");
  settings.database.password = lookup("MYSQL_PASS");
  settings.database.database = lookup("MYSQL_DB");

  settings.cache.host = lookup("REDIS_HOST");
  settings.cache.port = lookup("REDIS_PORT");
  settings.cache.password = lookup("REDIS_AUTH");
  settings.cache.database = static_cast<int>(parseDecimal(lookup("REDIS_DB")).value_or(0));
  settings.cache.prefix = lookup("REDIS_PREFIX");

  settings.tunelarkDomain = lookup("TUNELARK_DOMAIN");
  settings.mailFromName = lookup("MAIL_FROM_NAME");
  settings.mailFromAddress = lookup("MAIL_FROM_ADDRESS");
  settings.sendgridApiKey = lookup("SENDGRID_API_KEY");
  if (auto url = lookup("SPOTIFY_ACCOUNTS_URL"); !url.empty()) settings.spotifyAccountsUrl = url;
  if (auto url = lookup("SPOTIFY_API_URL"); !url.empty()) settings.spotifyApiUrl = url;
  if (auto url = lookup("SENDGRID_API_URL"); !url.empty()) settings.sendgridApiUrl = url;
  if (auto cost = parseDecimal(lookup("BCRYPT_COST")); cost && *cost >= 4 && *cost <= 31) {
    settings.bcryptCost = static_cast<int>(*cost);
  }
  settings.credentialsKey = lookup("CREDENTIALS_KEY");
  settings.dnsResolver = lookup("DNS_RESOLVER");
  settings.emailMxCheck = lower(lookup("EMAIL_MX_CHECK")) != "false";
  if (auto folder = lookup("MIGRATIONS_DIRECTORY"); !folder.empty()) {
    settings.migrationsDirectory = folder;
  }
  if (auto name = lookup("ARTWORK_SPOTIFY_USER"); !name.empty()) settings.artworkSpotifyUser = name;
  if (auto text = lookup("IMPORT_MAX_BYTES"); !text.empty()) {
    auto bytes = parseDecimal(text);
    if (!bytes || *bytes <= 0) return Error{"Invalid IMPORT_MAX_BYTES value"};
    settings.importMaxBytes = static_cast<std::uint64_t>(*bytes);
  }
  settings.uploadDirectory = lookup("UPLOAD_DIRECTORY");
  if (settings.uploadDirectory.empty())
    settings.uploadDirectory = settings.DataDirectory + "/uploads";
  for (auto [name, value] : {std::pair{"BODY_MEMORY_MAX", &settings.bodyMemoryMax},
                             std::pair{"BODY_MEMORY_PER_CLIENT", &settings.bodyMemoryPerClient}}) {
    if (auto text = lookup(name); !text.empty()) {
      auto bytes = parseDecimal(text);
      if (!bytes || *bytes <= 0) return Error{fmt::format("Invalid {} value", name)};
      *value = static_cast<std::uint64_t>(*bytes);
    }
  }
  if (lookup("BODY_MEMORY_PER_CLIENT").empty()) {
    settings.bodyMemoryPerClient = std::min(settings.bodyMemoryPerClient, settings.bodyMemoryMax);
  } else if (settings.bodyMemoryPerClient > settings.bodyMemoryMax) {
    return Error{"BODY_MEMORY_PER_CLIENT may not be larger than BODY_MEMORY_MAX"};
  }
  return settings;
}

}  // namespace tunelark::app
