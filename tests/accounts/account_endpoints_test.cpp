#include "accounts/account_endpoints.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts/account_fixture.h"
#include "accounts/credentials.h"
#include "accounts/ingest_tokens.h"

namespace tunelark::accounts {
namespace {

using testing::AccountTest;
using testing::jsonRequest;

class AccountEndpointsTest : public AccountTest {
 protected:
  http::Response registerBody(const std::string& body) {
    return handleRegister(*services, jsonRequest("POST", body), kAddress);
  }
  void setRegistration(const char* value) {
    ASSERT_TRUE(db().query("UPDATE `config` SET `value` = ? WHERE `key` = 'REGISTRATION_ENABLED'",
                           {std::string(value)})
                    .ok());
    ASSERT_TRUE(cache->setRedisVal("REGISTRATION_ENABLED", "").ok());
  }
  CustomClaims claimsOf(const User& user) {
    CustomClaims claims;
    claims.sub = user.UUID;
    return claims;
  }
};

constexpr const char* kCreated = R"({"message":"User created succesfully. You may now login"})";

TEST_F(AccountEndpointsTest, RegistrationSwitch) {
  struct Case {
    const char* setting;
    const char* answer;
  } cases[] = {
      {"0", R"({"error":"Registration is currently disabled"})"},
      {"1", kCreated},
      {"false", kCreated},
      {"", kCreated},
  };
  int n = 0;
  for (const auto& c : cases) {
    setRegistration(c.setting);
    std::string body =
        R"({"username":"user)" + std::to_string(++n) + R"(","password":"password1"})";
    EXPECT_EQ(registerBody(body).body, c.answer) << c.setting;
  }
  // A cached value wins over the table until it is replaced.
  ASSERT_TRUE(cache->setRedisVal("REGISTRATION_ENABLED", "0").ok());
  EXPECT_EQ(registerBody(R"({"username":"late","password":"password1"})").body,
            R"({"error":"Registration is currently disabled"})");
}

TEST_F(AccountEndpointsTest, RegistrationFailures) {
  ASSERT_TRUE(db().query("DELETE FROM `config` WHERE `key` = 'REGISTRATION_ENABLED'").ok());
  EXPECT_EQ(registerBody(R"({"username":"a","password":"password1"})").body,
            R"({"error":"Error checking if registration is enabled"})");
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM users"), 0);

  ASSERT_TRUE(db().query("INSERT INTO `config` VALUES ('REGISTRATION_ENABLED', '1')").ok());
  http::Response notJson = registerBody("not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.headers.value("Content-Type"), "text/plain; charset=utf-8");
  http::Response shortPassword = registerBody(R"({"username":"a","password":"1234567"})");
  EXPECT_EQ(shortPassword.status, 200);
  EXPECT_EQ(shortPassword.body, R"({"error":"Password must be at least 8 characters"})");
  EXPECT_EQ(registerBody(R"({"Username":"b","EMAIL":"b@example.com","password":"password1"})").body,
            kCreated);
  EXPECT_EQ(getUserByUsername(db(), "b")->Email, "b@example.com");

  // An insert the database refuses: its own text goes to the log, not to the caller.
  ASSERT_TRUE(db().execScript("CREATE TRIGGER `refuse_users` BEFORE INSERT ON `users` FOR EACH "
                              "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'raw database text'")
                  .ok());
  EXPECT_EQ(registerBody(R"({"username":"c","password":"password1"})").body,
            R"({"error":"Failed to create user"})");
}

TEST_F(AccountEndpointsTest, GetUserShowsOwnAccountWithoutSecrets) {
  User user = makeUser("alice", "alice@example.com");
  http::Response plain = getUser(*services, jsonRequest("GET", ""), claimsOf(user), "");
  auto body = boost::json::parse(plain.body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : body) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "created_at", "created_ip", "modified_at",
                                            "modified_ip", "username", "email", "verified",
                                            "spotify_username", "timezone", "token",
                                            "navidrome_server", "visibility"}));
  EXPECT_EQ(body.at("uuid").as_string(), user.UUID);
  EXPECT_EQ(body.at("created_ip").as_string(), "127.0.0.1");
  EXPECT_EQ(body.at("token").as_string(), user.Token);
  EXPECT_EQ(body.at("spotify_username").as_string(), "");
  EXPECT_EQ(body.at("navidrome_server").as_string(), "");
  EXPECT_TRUE(std::string(body.at("created_at").as_string()).ends_with("Z"));

  auto when = std::chrono::system_clock::now();
  ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, user.UUID, "spotify", "at", "rt", when,
                                         "Alice S", when, "")
                  .ok());
  ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, user.UUID, "navidrome", "tok", "salt", when,
                                         "alice", when, "http://music.local:4533")
                  .ok());
  body = boost::json::parse(getUser(*services, jsonRequest("GET", ""), claimsOf(user), "").body)
             .as_object();
  EXPECT_EQ(body.at("spotify_username").as_string(), "Alice S");
  EXPECT_EQ(body.at("navidrome_server").as_string(), "http://music.local:4533");

  setColumn(user, "active", 0);
  EXPECT_EQ(getUser(*services, jsonRequest("GET", ""), claimsOf(user), "").body,
            R"({"error":"Failed to fetch user information"})");
}

TEST_F(AccountEndpointsTest, PatchUserChangesTimezoneAndRotatesToken) {
  User user = makeUser("alice");
  auto patch = [&](const std::string& body) {
    return patchUser(*services, jsonRequest("PATCH", body), claimsOf(user), "", std::nullopt).body;
  };
  constexpr const char* kUpdated = R"({"message":"User updated successfully"})";
  for (const char* ignored : {"not json", R"({"other":"x"})"}) {
    EXPECT_EQ(patch(ignored), kUpdated) << ignored;
  }
  // Zones the charts could not read are refused, and then nothing changes, the token neither.
  for (const char* refused :
       {R"({"timezone":"Mars/Olympus"})", R"({"timezone":"../../etc/passwd"})",
        R"({"timezone":"/usr/share/zoneinfo/UTC"})", R"({"timezone":"zone.tab"})",
        R"({"timezone":"America"})", R"({"timezone":5})", R"({"timezone":null})",
        R"({"token":true,"timezone":"right/UTC"})", R"({"timezone":"Factory"})",
        R"({"timezone":"posix/Europe/Berlin"})"}) {
    http::Response answer =
        patchUser(*services, jsonRequest("PATCH", refused), claimsOf(user), "", std::nullopt);
    EXPECT_EQ(answer.status, 400) << refused;
    EXPECT_EQ(answer.body, "{\"error\":\"Unknown time zone\"}\n") << refused;
  }
  User unchanged = *getUserByUUID(db(), user.UUID);
  EXPECT_EQ(unchanged.Timezone, "Etc/UTC");
  EXPECT_EQ(unchanged.Token, user.Token);

  ASSERT_TRUE(db().query("UPDATE users SET modified_at = modified_at - INTERVAL 1 DAY").ok());
  User before = *getUserByUUID(db(), user.UUID);
  EXPECT_EQ(patch(R"({"timezone":"Europe/Berlin","token":null})"), kUpdated);
  User changed = *getUserByUUID(db(), user.UUID);
  EXPECT_EQ(changed.Timezone, "Europe/Berlin");
  EXPECT_NE(changed.Token, user.Token);
  EXPECT_EQ(changed.Token.size(), 32u);
  EXPECT_GT(changed.ModifiedAt, before.ModifiedAt);
  EXPECT_EQ(changed.ModifiedIP, "");  // the address did not parse: NULL

  EXPECT_EQ(patch(R"({"timezone":""})"), kUpdated);
  EXPECT_EQ(getUserByUUID(db(), user.UUID)->Timezone, "");
}

TEST_F(AccountEndpointsTest, PatchUserSetsTheVisibilityAndAppliesNothingOfAnUnknownOne) {
  User user = makeUser("alice");
  auto patch = [&](const std::string& body) {
    return patchUser(*services, jsonRequest("PATCH", body), claimsOf(user), "", std::nullopt);
  };
  auto shown = [&] {
    auto body =
        boost::json::parse(getUser(*services, jsonRequest("GET", ""), claimsOf(user), "").body);
    return std::string(body.at("visibility").as_string());
  };
  constexpr const char* kUpdated = R"({"message":"User updated successfully"})";
  EXPECT_EQ(shown(), "public");
  EXPECT_EQ(patch(R"({"visibility":"private"})").body, kUpdated);
  EXPECT_EQ(shown(), "private");
  EXPECT_EQ(getUserByUUID(db(), user.UUID)->Visibility, Visibility::kPrivate);

  for (const char* refused :
       {R"({"visibility":"Public"})", R"({"visibility":"hidden"})", R"({"visibility":""})",
        R"({"visibility":true})", R"({"visibility":null})",
        R"({"timezone":"Europe/Berlin","token":"","visibility":"friends"})",
        R"({"visibility":"public","visibility":"friends"})"}) {
    http::Response answer = patch(refused);
    EXPECT_EQ(answer.status, 400) << refused;
    EXPECT_EQ(answer.body, "{\"error\":\"Unknown visibility\"}\n") << refused;
  }
  User unchanged = *getUserByUUID(db(), user.UUID);
  EXPECT_EQ(unchanged.Visibility, Visibility::kPrivate);
  EXPECT_EQ(unchanged.Timezone, "Etc/UTC");
  EXPECT_EQ(unchanged.Token, user.Token);

  EXPECT_EQ(patch(R"({"visibility":"public"})").body, kUpdated);
  EXPECT_EQ(shown(), "public");
}

TEST_F(AccountEndpointsTest, AReplacedIngestTokenStopsResolvingAtOnce) {
  User user = makeUser("alice");
  ASSERT_EQ(*getUserUuidForToken(db(), *cache, user.Token), user.UUID);  // now cached
  EXPECT_EQ(patchUser(*services, jsonRequest("PATCH", R"({"token":true})"), claimsOf(user), "",
                      std::nullopt)
                .body,
            R"({"message":"User updated successfully"})");
  auto old = getUserUuidForToken(db(), *cache, user.Token);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "Invalid Token");
  EXPECT_EQ(*getUserUuidForToken(db(), *cache, getUserByUUID(db(), user.UUID)->Token), user.UUID);
}

TEST_F(AccountEndpointsTest, AFailedAccountReadIsNotAnsweredAsTheAccount) {
  User user = makeUser("alice");
  ASSERT_TRUE(db().query("RENAME TABLE `users` TO `users_away`").ok());
  constexpr const char* kFailed = R"({"error":"Failed to fetch user information"})";
  EXPECT_EQ(getUser(*services, jsonRequest("GET", ""), claimsOf(user), "").body, kFailed);
  EXPECT_EQ(patchUser(*services, jsonRequest("PATCH", R"({"token":true})"), claimsOf(user), "",
                      std::nullopt)
                .body,
            kFailed);
}

TEST(TimezoneTest, OnlyZonesOfTheDatabaseThatTheChartsRead) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"", true},
               {"UTC", true},
               {"Europe/Berlin", true},
               {"Mars/X", false},
               {"Europe/../UTC", false},
               {"/etc/localtime", false},
               {"Europe", false},
               {"zone1970.tab", false},
               {"\\UTC", false},
               {"US/Pacific", true},
               // Compiled zone files of the database that are no zones of it.
               {"right/UTC", false},
               {"right/Europe/Berlin", false},
               {"posix/Europe/Berlin", false},
               {"posixrules", false},
               {"Factory", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidTimezone(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tunelark::accounts
