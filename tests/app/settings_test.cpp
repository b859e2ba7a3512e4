#include "app/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "app/dotenv.h"

namespace tunelark::app {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// 32 random bytes in hexadecimal, as "openssl rand -hex 32" gives them.
constexpr const char* kGoodSecret =
    "9c1e5a7f3b2d8e40c6a91f5d7b3e2c8a0f4d6b9e1a3c5e7f9b2d4a6c8e0f1a3b";

Variables required() {
  return {{"JWT_SECRET", kGoodSecret},
          {"DATA_DIRECTORY", "./data"},
          {"FRONTEND_DIRECTORY", "./frontend"},
          {"API_DOCS_DIRECTORY", "./docs"}};
}

Result<Settings> read(const Variables& variables) {
  return readSettings([&](std::string_view name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  });
}

TEST(SettingsTest, LifetimesDropTheFractionAndRefuseWhatDoesNotFit) {
  using std::chrono::seconds;
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"3600.9", 3600},   {"0.5", 0},
      {"1e3", 1000},      {"-5.5", -5},
      {"86400", 86400},   {"abc", {}},
      {"1e12", {}},       {"inf", {}},
      {"nan", {}},        {"1e400", {}},
      {" 5", {}},         {"5s", {}},
      {"9223372037", {}}, {"9223372036", 9223372036},
  };
  for (const auto& [text, expected] : cases) {
    auto lifetime = parseLifetime(text);
    ASSERT_EQ(lifetime.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(*lifetime, seconds(*expected)) << text;
    }
  }
}

TEST(SettingsTest, FirstFailedCheckIsReported) {
  struct Case {
    Variables changes;
    std::string message;
  };
  const Case cases[] = {
      {{{"JWT_SECRET", ""}}, "JWT_SECRET required in .env"},
      {{{"JWT_EXPIRY", "abc"}}, "Invalid JWT_EXPIRY value"},
      {{{"JWT_EXPIRY", "1e12"}}, "Invalid JWT_EXPIRY value"},
      {{{"REFRESH_EXPIRY", "x"}}, "Invalid REFRESH_EXPIRY value"},
      {{{"DATA_DIRECTORY", ""}, {"FRONTEND_DIRECTORY", ""}}, "DATA_DIRECTORY required in .env"},
      {{{"FRONTEND_DIRECTORY", ""}, {"API_DOCS_DIRECTORY", ""}},
       "FRONTEND_DIRECTORY required in .env"},
      {{{"API_DOCS_DIRECTORY", ""}}, "API_DOCS_DIRECTORY required in .env"},
      {{{"BODY_MEMORY_MAX", "0"}}, "Invalid BODY_MEMORY_MAX value"},
      {{{"BODY_MEMORY_MAX", "64MiB"}}, "Invalid BODY_MEMORY_MAX value"},
      {{{"BODY_MEMORY_PER_CLIENT", "-1"}}, "Invalid BODY_MEMORY_PER_CLIENT value"},
      {{{"BODY_MEMORY_MAX", "1000"}, {"BODY_MEMORY_PER_CLIENT", "1001"}},
       "BODY_MEMORY_PER_CLIENT may not be larger than BODY_MEMORY_MAX"},
      {{{"DB_BORROW_TIMEOUT", "0"}}, "Invalid DB_BORROW_TIMEOUT value"},
      {{{"DB_BORROW_TIMEOUT", "5s"}}, "Invalid DB_BORROW_TIMEOUT value"},
      {{{"DB_WRITE_RESERVE", "-1"}}, "Invalid DB_WRITE_RESERVE value"},
      {{{"DB_WRITE_RESERVE", "25"}}, "Invalid DB_WRITE_RESERVE value"},
  };
  for (const auto& c : cases) {
    Variables variables = required();
    for (const auto& [name, value] : c.changes) variables[name] = value;
    auto settings = read(variables);
    ASSERT_FALSE(settings.ok()) << c.message;
    EXPECT_EQ(settings.error().message, c.message);
  }
}

TEST(SettingsTest, APlaceholderOrShortSecretIsRefusedWithTheWayToAGoodOne) {
  const std::string kJwtPlaceholder =
      "JWT_SECRET is a placeholder: anyone who guesses it can sign in as any account, "
      "administrators included. Put a new one in .env (openssl rand -hex 32). The current value "
      "also seals the linked Spotify and Navidrome accounts: to keep them, add "
      "OLD_CREDENTIALS_KEY=<the current JWT_SECRET> beside the new JWT_SECRET, run \"tunelark "
      "admin reseal\" once, then remove OLD_CREDENTIALS_KEY. Everyone signs in again; Last.fm "
      "clients need their new API secret from the settings page.";
  const std::string kJwtShortBesideKey =
      "JWT_SECRET is shorter than 32 bytes: anyone who guesses it can sign in as any account, "
      "administrators included. Put a new one in .env (openssl rand -hex 32); the linked "
      "accounts are sealed with CREDENTIALS_KEY and stay as they are. Everyone signs in again; "
      "Last.fm clients need their new API secret from the settings page.";
  const std::string kKeyShort =
      "CREDENTIALS_KEY is shorter than 32 bytes: it seals the linked Spotify and Navidrome "
      "accounts. Put a new one in .env (openssl rand -hex 32), add OLD_CREDENTIALS_KEY=<the "
      "current CREDENTIALS_KEY>, run \"tunelark admin reseal\" once, then remove "
      "OLD_CREDENTIALS_KEY.";
  const std::string kKeyPlaceholder =
      "CREDENTIALS_KEY is a placeholder: " + kKeyShort.substr(kKeyShort.find("it seals"));
  const std::string thirtyOne = std::string(kGoodSecret).substr(0, 31);
  struct Case {
    Variables changes;
    std::string message;  // empty: accepted
  } cases[] = {
      {{{"JWT_SECRET", "CHANGE"}}, kJwtPlaceholder},
      {{{"JWT_SECRET", "change-me-to-a-long-random-string-of-letters"}}, kJwtPlaceholder},
      {{{"JWT_SECRET", "Your_Secret_Key_Goes_Here_0123456789"}}, kJwtPlaceholder},
      {{{"JWT_SECRET", std::string(64, 'x')}}, kJwtPlaceholder},
      {{{"JWT_SECRET", "0123456012345601234560123456012345601234"}}, kJwtPlaceholder},
      {{{"JWT_SECRET", thirtyOne}, {"CREDENTIALS_KEY", kGoodSecret}}, kJwtShortBesideKey},
      {{{"CREDENTIALS_KEY", "old-short-key"}}, kKeyShort},
      {{{"CREDENTIALS_KEY", "EXAMPLE-KEY-EXAMPLE-KEY-EXAMPLE-KEY-01"}}, kKeyPlaceholder},
      {{{"JWT_SECRET", thirtyOne + "c"}}, ""},
      {{{"JWT_SECRET", "q3Xv9LmT0bZr7WkN2yHc5JdF8sGa1PeU4oIx6nBt+Q0="}}, ""},
      {{{"CREDENTIALS_KEY", kGoodSecret}, {"OLD_CREDENTIALS_KEY", "CHANGE"}}, ""},
  };
  for (const auto& c : cases) {
    Variables variables = required();
    for (const auto& [name, value] : c.changes) variables[name] = value;
    auto settings = read(variables);
    if (c.message.empty()) {
      EXPECT_TRUE(settings.ok()) << settings.error().message;
      continue;
    }
    ASSERT_FALSE(settings.ok()) << c.message;
    EXPECT_EQ(settings.error().message, c.message);
    // The secret itself never reaches the log.
    for (const auto& [name, value] : c.changes) {
      EXPECT_EQ(settings.error().message.find(value), std::string::npos) << value;
    }
  }
  Variables withOldKey = required();
  withOldKey["OLD_CREDENTIALS_KEY"] = "CHANGE";
  EXPECT_EQ(read(withOldKey)->oldCredentialsKey, "CHANGE");
}

TEST(SettingsTest, DefaultsAndParsing) {
  auto defaults = read(required());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->JwtExpiry, std::chrono::seconds(86400));
  EXPECT_EQ(defaults->RefereshExpiry, std::chrono::seconds(604800));
  EXPECT_EQ(defaults->Port, "42069");
  EXPECT_EQ(defaults->ReverseProxies, std::vector<std::string>{""});
  EXPECT_FALSE(defaults->DevMode);
  EXPECT_EQ(defaults->database.port, 3306u);
  EXPECT_EQ(defaults->cache.database, 0);
  EXPECT_EQ(defaults->artworkSpotifyUser, "zorvek");
  EXPECT_EQ(defaults->migrationsDirectory, "migrations");
  EXPECT_EQ(defaults->bodyMemoryMax, 64u << 20);
  EXPECT_EQ(defaults->bodyMemoryPerClient, 16u << 20);
  EXPECT_EQ(defaults->database.borrowTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(defaults->database.writeReserve, 5u);

  Variables variables = required();
  variables["JWT_EXPIRY"] = "3600.9";
  variables["REVERSE_PROXIES"] = "10.0.0.1, 10.0.0.2,";
  variables["MYSQL_HOST"] = "db.example";
  variables["REDIS_DB"] = "two";
  variables["PORT"] = "8080";
  variables["ARTWORK_SPOTIFY_USER"] = "curator";
  variables["BODY_MEMORY_MAX"] = "1000";
  variables["BODY_MEMORY_PER_CLIENT"] = "1000";
  variables["DB_BORROW_TIMEOUT"] = "750";
  variables["DB_WRITE_RESERVE"] = "0";
  auto settings = read(variables);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->JwtExpiry, std::chrono::seconds(3600));
  EXPECT_EQ(settings->ReverseProxies, (std::vector<std::string>{"10.0.0.1", " 10.0.0.2", ""}));
  EXPECT_EQ(settings->database.host, "db.example");
  EXPECT_EQ(settings->database.port, 3306u);
  EXPECT_EQ(settings->cache.database, 0);
  EXPECT_EQ(settings->Port, "8080");
  EXPECT_EQ(settings->artworkSpotifyUser, "curator");
  EXPECT_EQ(settings->bodyMemoryMax, 1000u);
  EXPECT_EQ(settings->bodyMemoryPerClient, 1000u);
  EXPECT_EQ(settings->database.borrowTimeout, std::chrono::milliseconds(750));
  EXPECT_EQ(settings->database.writeReserve, 0u);
  // A total below the default share lowers the share with it.
  variables.erase("BODY_MEMORY_PER_CLIENT");
  variables["BODY_MEMORY_MAX"] = "1000000";
  EXPECT_EQ(read(variables)->bodyMemoryPerClient, 1000000u);
}

TEST(SettingsTest, DevModeOnlyForTrueInAnyCase) {
  const std::pair<std::string, bool> cases[] = {{"true", true}, {"TRUE", true}, {"True", true},
                                                {"1", false},   {"yes", false}, {"", false}};
  for (const auto& [text, expected] : cases) {
    Variables variables = required();
    variables["DEV_MODE"] = text;
    EXPECT_EQ(read(variables)->DevMode, expected) << text;
  }
}

TEST(SettingsTest, EmailMxCheckOffOnlyForFalseInAnyCase) {
  const std::pair<std::string, bool> cases[] = {{"", true},       {"true", true}, {"false", false},
                                                {"FALSE", false}, {"0", true},    {"no", true}};
  for (const auto& [text, expected] : cases) {
    Variables variables = required();
    variables["EMAIL_MX_CHECK"] = text;
    EXPECT_EQ(read(variables)->emailMxCheck, expected) << text;
  }
}

TEST(SettingsTest, TheUnpackedBoundOfImportsIsFourUploadsUnlessSet) {
  struct Case {
    std::string maxBytes;
    std::string maxUnpacked;
    std::uint64_t expected;  // 0: refused
  } cases[] = {
      {"", "", std::uint64_t{2} << 30},
      {"1000", "", 4000},
      {"1000", "999", 999},
      {"9223372036854775807", "", std::numeric_limits<std::uint64_t>::max()},
      {"", "0", 0},
      {"", "-1", 0},
      {"", "2GiB", 0},
  };
  for (const auto& c : cases) {
    Variables variables = required();
    variables["IMPORT_MAX_BYTES"] = c.maxBytes;
    variables["IMPORT_MAX_UNPACKED_BYTES"] = c.maxUnpacked;
    auto settings = read(variables);
    if (c.expected == 0) {
      ASSERT_FALSE(settings.ok()) << c.maxUnpacked;
      EXPECT_EQ(settings.error().message, "Invalid IMPORT_MAX_UNPACKED_BYTES value");
    } else {
      ASSERT_TRUE(settings.ok()) << c.maxUnpacked;
      EXPECT_EQ(settings->importMaxUnpackedBytes, c.expected) << c.maxBytes << " " << c.maxUnpacked;
    }
  }
}

TEST(DotenvTest, ParsesTheCommonForm) {
  auto parsed = parseDotenv(
      "# comment\n\nA=1\nexport B = two words \nC=\"quoted # not a comment\\n\"\n"
      "D='single'\nE=value # comment\nF=\nG=a=b\r\n  # indented comment\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EnvironmentFile expected = {
      {"A", "1"},      {"B", "two words"}, {"C", "quoted # not a comment\n"},
      {"D", "single"}, {"E", "value"},     {"F", ""},
      {"G", "a=b"}};
  EXPECT_EQ(*parsed, expected);
}

TEST(DotenvTest, RefusesMalformedLines) {
  for (std::string text : {"JUST_A_NAME\n", "A=\"unterminated\n", "=value\n", "BAD NAME=1\n"}) {
    EXPECT_FALSE(parseDotenv(text).ok()) << text;
  }
  EXPECT_FALSE(loadDotenv("/nonexistent/.env").ok());
  EXPECT_FALSE(loadDotenv("/tmp").ok());
}

}  // namespace
}  // namespace tunelark::app
