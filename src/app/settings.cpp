#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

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

// Words of the texts that stand in for a secret in examples. Each has a letter that no
// hexadecimal text has, and six letters or more, so that a random base64 text of 44 characters
// holds one by chance about once in three million.
constexpr std::string_view kPlaceholderWords[] = {"change",      "replace", "example",  "sample",
                                                  "placeholder", "secret",  "password", "random",
                                                  "default",     "insert"};
// A random text of 32 bytes or more from any alphabet of 16 or more characters has more.
constexpr size_t kFewestDistinctBytes = 8;

constexpr std::string_view kNewSecret = "Put a new one in .env (openssl rand -hex 32)";
constexpr std::string_view kSignInAgain =
    "Everyone signs in again; Last.fm clients need their new API secret from the settings page.";

// The refusals of a weak JWT_SECRET and CREDENTIALS_KEY: the fault, and how to replace the
// value without losing the linked accounts, whose secrets the old value may have sealed.
std::string credentialsKeyRefusal(std::string_view fault) {
  return fmt::format(
      "CREDENTIALS_KEY {}: it seals the linked Spotify and Navidrome accounts. {}, add "
      "OLD_CREDENTIALS_KEY=<the current CREDENTIALS_KEY>, run \"tunelark admin reseal\" once, "
      "then remove OLD_CREDENTIALS_KEY.",
      fault, kNewSecret);
}

enum class SealsCredentials { kYes, kNo };

std::string jwtSecretRefusal(std::string_view fault, SealsCredentials seals) {
  std::string text = fmt::format(
      "JWT_SECRET {}: anyone who guesses it can sign in as any account, administrators "
      "included. {}",
      fault, kNewSecret);
  if (seals == SealsCredentials::kYes) {
    text +=
        ". The current value also seals the linked Spotify and Navidrome accounts: to keep them, "
        "add OLD_CREDENTIALS_KEY=<the current JWT_SECRET> beside the new JWT_SECRET, run "
        "\"tunelark admin reseal\" once, then remove OLD_CREDENTIALS_KEY. ";
  } else {
    text += "; the linked accounts are sealed with CREDENTIALS_KEY and stay as they are. ";
  }
  return text + std::string(kSignInAgain);
}

}  // namespace

std::optional<std::string> secretFault(std::string_view value) {
  const std::string folded = lower(std::string(value));
  for (std::string_view word : kPlaceholderWords) {
    if (folded.find(word) != std::string::npos) return "is a placeholder";
  }
  if (value.size() < kMinimumSecretBytes) {
    return fmt::format("is shorter than {} bytes", kMinimumSecretBytes);
  }
  bool seen[256] = {};
  size_t distinct = 0;
  for (unsigned char c : value) {
    if (!seen[c]) ++distinct;
    seen[c] = true;
  }
  if (distinct < kFewestDistinctBytes) return "is a placeholder";
  return std::nullopt;
}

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
  if (auto fault = secretFault(settings.JwtToken)) {
    return Error{jwtSecretRefusal(*fault, lookup("CREDENTIALS_KEY").empty()
                                              ? SealsCredentials::kYes
                                              : SealsCredentials::kNo)};
  }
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
  if (auto text = lookup("DB_BORROW_TIMEOUT"); !text.empty()) {
    auto millis = parseDecimal(text);
    if (!millis || *millis <= 0) return Error{"Invalid DB_BORROW_TIMEOUT value"};
    settings.database.borrowTimeout = std::chrono::milliseconds(*millis);
  }
  if (auto text = lookup("DB_WRITE_RESERVE"); !text.empty()) {
    auto reserve = parseDecimal(text);
    if (!reserve || *reserve < 0 || static_cast<size_t>(*reserve) >= settings.database.maxOpen) {
      return Error{"Invalid DB_WRITE_RESERVE value"};
    }
    settings.database.writeReserve = static_cast<size_t>(*reserve);
  }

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
  if (!settings.credentialsKey.empty()) {
    if (auto fault = secretFault(settings.credentialsKey)) {
      return Error{credentialsKeyRefusal(*fault)};
    }
  }
  settings.oldCredentialsKey = lookup("OLD_CREDENTIALS_KEY");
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
  constexpr std::uint64_t kUnpackedPerUpload = 4;
  settings.importMaxUnpackedBytes =
      settings.importMaxBytes > std::numeric_limits<std::uint64_t>::max() / kUnpackedPerUpload
          ? std::numeric_limits<std::uint64_t>::max()
          : settings.importMaxBytes * kUnpackedPerUpload;
  if (auto text = lookup("IMPORT_MAX_UNPACKED_BYTES"); !text.empty()) {
    auto bytes = parseDecimal(text);
    if (!bytes || *bytes <= 0) return Error{"Invalid IMPORT_MAX_UNPACKED_BYTES value"};
    settings.importMaxUnpackedBytes = static_cast<std::uint64_t>(*bytes);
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
