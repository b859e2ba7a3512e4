// The process-wide settings, read once at start from the environment topped up by .env,
// and read-only afterwards (safe to share between threads then).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::app {

struct Settings {
  std::string JwtToken;
  std::chrono::nanoseconds JwtExpiry = std::chrono::seconds(86400);
  std::chrono::nanoseconds RefereshExpiry = std::chrono::seconds(604800);
  std::string DataDirectory;
  std::string FrontendDirectory;
  std::string ApiDocsDirectory;
  std::vector<std::string> ReverseProxies;
  bool DevMode = false;
  std::string Port = "42069";

  store::DatabaseOptions database;
  store::CacheOptions cache;

  std::string tunelarkDomain;
  std::string mailFromName;
  std::string mailFromAddress;
  std::string sendgridApiKey;
  std::string spotifyAccountsUrl = "https://accounts.spotify.com";
  std::string spotifyApiUrl = "https://api.spotify.com";
  std::string sendgridApiUrl = "https://api.sendgrid.com";
  int bcryptCost = 16;
  std::string credentialsKey;
  // The key the stored secrets were sealed with before a change of key, read only by
  // "tunelark admin reseal"; exempt from the rules of a secret, since it is the weak one.
  std::string oldCredentialsKey;
  std::string dnsResolver;
  // EMAIL_MX_CHECK=false (any letter case) skips the MX look-up at registration.
  bool emailMxCheck = true;
  // The SQL migrations; an installed service keeps them beside its other shipped files.
  std::string migrationsDirectory = "migrations";
  // The account whose Spotify link the hourly artwork import borrows.
  std::string artworkSpotifyUser = "zorvek";
  // The largest upload an import takes, and the folder uploads and exports are written to
  // while they last (DATA_DIRECTORY/uploads unless UPLOAD_DIRECTORY names one).
  std::uint64_t importMaxBytes = std::uint64_t{512} << 20;
  // The bytes the files of one import may hold once unpacked, so that a zip bomb costs at most
  // the time to unpack this much: IMPORT_MAX_UNPACKED_BYTES, else four times importMaxBytes.
  std::uint64_t importMaxUnpackedBytes = std::uint64_t{2} << 30;
  std::string uploadDirectory;
  // The memory that request bodies being received may hold at once, in all and per client
  // address (BODY_MEMORY_MAX, BODY_MEMORY_PER_CLIENT).
  std::uint64_t bodyMemoryMax = std::uint64_t{64} << 20;
  std::uint64_t bodyMemoryPerClient = std::uint64_t{16} << 20;
};

// Looks a variable up; an unset variable and an empty one both give the empty text.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;

// Parses a lifetime in seconds ("3600.9" is 3600 s): a decimal floating-point text whose
// fraction is dropped. Errors for any other text and for values whose nanosecond count does
// not fit a signed 64-bit number.
std::optional<std::chrono::nanoseconds> parseLifetime(std::string_view text);

// The fewest bytes a secret setting (JWT_SECRET, CREDENTIALS_KEY) may have.
inline constexpr size_t kMinimumSecretBytes = 32;

// Why `value` will not do as a secret, or nothing when it will: "is shorter than 32 bytes", or
// "is a placeholder" for a value that holds a word such as CHANGE, SECRET or EXAMPLE, or that
// repeats a few characters. The value itself is never part of the text.
std::optional<std::string> secretFault(std::string_view value);

// Reads every setting in start-up order; the error is the first failed check's message
// ("Invalid JWT_EXPIRY value", "DATA_DIRECTORY required in .env", ...). A JWT_SECRET or a
// CREDENTIALS_KEY with a secretFault is refused with a text that names the setting, the fault
// and the way to a good one that keeps the linked accounts.
Result<Settings> readSettings(const EnvironmentLookup& lookup);

}  // namespace tunelark::app
