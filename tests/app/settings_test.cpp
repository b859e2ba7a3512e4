#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "app/dotenv.h"

namespace tunelark::app {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

Variables required() {
  return {{"JWT_SECRET", "s"},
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
      {"3600.9", 3600}, {"0.5", 0},         {"1e3", 1000},       {"-5.5", -5},
      {"86400", 86400}, {"abc", {}},        {"1e12", {}},        {"inf", {}},
      {"nan", {}},      {"1e400", {}},      {" 5", {}},          {"5s", {}},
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
  };
  for (const auto& c : cases) {
    Variables variables = required();
    for (const auto& [name, value] : c.changes) variables[name] = value;
    auto settings = read(variables);
    ASSERT_FALSE(settings.ok()) << c.message;
    EXPECT_EQ(settings.error().message, c.message);
  }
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

  Variables variables = required();
  variables["JWT_EXPIRY"] = "3600.9";
  variables["REVERSE_PROXIES"] = "10.0.0.1, 10.0.0.2,";
  variables["MYSQL_HOST"] = "db.example";
  variables["REDIS_DB"] = "two";
  variables["PORT"] = "8080";
  variables["ARTWORK_SPOTIFY_USER"] = "curator";
  variables["BODY_MEMORY_MAX"] = "1000";
  variables["BODY_MEMORY_PER_CLIENT"] = "1000";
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
