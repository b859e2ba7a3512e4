#include "app/admin_command.h"

#include <fmt/format.h>

#include <memory>
#include <variant>

#include "accounts/bcrypt_cost.h"
#include "accounts/credentials.h"
#include "app/components.h"
#include "app/dotenv.h"
#include "app/settings.h"
#include "base/log.h"
#include "platform/crypto.h"
#include "reads/settings_endpoints.h"
#include "store/database.h"

namespace tunelark::app {
namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr auto kLoginTarget = std::chrono::milliseconds(250);

constexpr std::string_view kUsageText =
    "usage: tunelark admin grant NAME | tunelark admin revoke NAME | tunelark admin bcrypt-cost | "
    "tunelark admin reseal";

enum class Right { kGrant, kRevoke };

// The settings and a one-connection pool, or the exit status when either is not to be had.
struct Opened {
  Settings settings;
  std::unique_ptr<store::Database> db;
};
std::variant<Opened, int> openDatabase() {
  auto file = loadDotenv(".env");
  if (!file) {
    logLine("Error loading .env file");
    return kRefused;
  }
  auto settings = readSettings(environmentThenFile(*file));
  if (!settings) {
    logLine(settings.error().message);
    return kUsage;
  }
  store::DatabaseOptions options = settings->database;
  options.maxOpen = 1;
  options.maxIdle = 1;
  auto db = store::Database::open(options);
  if (!db) {
    logLine(db.error().message);
    return kRefused;
  }
  return Opened{std::move(*settings), std::move(*db)};
}

int changeRight(Right change, const std::string& name) {
  auto opened = openDatabase();
  if (auto* status = std::get_if<int>(&opened)) return *status;
  auto& db = std::get<Opened>(opened).db;
  // Only an account that can log in may hold the right; the name compares as the unique
  // key does, so "Alice" finds alice.
  auto found = db->query(
      "SELECT `username`, `admin` FROM `users` WHERE `username` = ? AND "
      "`active` = 1",
      {name});
  if (!found) {
    logLine(fmt::format("Failed to read the account: {}", found.error().message));
    return kRefused;
  }
  if (found->rows.empty()) {
    printLine(fmt::format("No active account named {}", name));
    return kRefused;
  }
  const std::string stored = found->rows.front().text(0);
  const bool isAdmin = found->rows.front().text(1) == "1";
  const bool wanted = change == Right::kGrant;
  if (isAdmin == wanted) {
    printLine(wanted ? fmt::format("{} is already an administrator", stored)
                     : fmt::format("{} is not an administrator", stored));
    return 0;
  }
  auto updated = db->query("UPDATE `users` SET `admin` = ? WHERE `username` = ? AND `active` = 1",
                           {std::int64_t{wanted ? 1 : 0}, stored});
  if (!updated) {
    logLine(fmt::format("Failed to change the account: {}", updated.error().message));
    return kRefused;
  }
  printLine(wanted ? fmt::format("{} is now an administrator", stored)
                   : fmt::format("{} is no longer an administrator", stored));
  db->close();
  return 0;
}

int reseal() {
  auto opened = openDatabase();
  if (auto* status = std::get_if<int>(&opened)) return *status;
  auto& [settings, db] = std::get<Opened>(opened);
  if (settings.oldCredentialsKey.empty()) {
    printLine(
        "OLD_CREDENTIALS_KEY is not set: set it to the key the stored secrets were sealed with "
        "(the earlier CREDENTIALS_KEY, or the earlier JWT_SECRET when there was none)");
    return kUsage;
  }
  const auto from = platform::SecretBox::derive(settings.oldCredentialsKey);
  const auto to = platform::SecretBox::derive(credentialsKey(settings));
  auto counts = accounts::resealOauthTokens(*db, from, to);
  if (!counts) {
    logLine(fmt::format("Failed to reseal the linked accounts: {}", counts.error().message));
    return kRefused;
  }
  auto spotifySecret = reads::resealSpotifyApiSecret(*db, from, to);
  if (!spotifySecret) {
    logLine(fmt::format("Failed to reseal {}: {}", reads::kSpotifySecretKey,
                        spotifySecret.error().message));
    return kRefused;
  }
  counts->add(*spotifySecret);
  db->close();
  printLine(fmt::format(
      "Resealed {} stored secrets under the current key; {} needed nothing; {} open with neither "
      "key and stay as they are",
      counts->moved, counts->unchanged, counts->unopened));
  if (counts->unopened != 0) return kRefused;
  printLine("Remove OLD_CREDENTIALS_KEY from .env; the service can start");
  return 0;
}

}  // namespace

bool isAdminCommand(std::span<const std::string> args) {
  return !args.empty() && args.front() == "admin";
}

int runAdminCommand(std::span<const std::string> args) {
  if (args.size() == 2 && args[1] == "bcrypt-cost") {
    printLine(std::to_string(accounts::measureBcryptCost(kLoginTarget)));
    return 0;
  }
  if (args.size() == 3 && args[1] == "grant") return changeRight(Right::kGrant, args[2]);
  if (args.size() == 3 && args[1] == "revoke") return changeRight(Right::kRevoke, args[2]);
  if (args.size() == 2 && args[1] == "reseal") return reseal();
  printLine(kUsageText);
  return kUsage;
}

}  // namespace tunelark::app
