#include "accounts/ingest_guard.h"

#include <gtest/gtest.h>

#include "accounts/account_fixture.h"
#include "accounts/ingest_tokens.h"
#include "http/responses.h"

namespace tunelark::accounts {
namespace {

using http::Handler;
using http::Request;
using http::Response;
using http::throwOkMessage;

using testing::AccountTest;

class IngestGuardTest : public AccountTest {
 protected:
  Response call(const std::string& query) {
    Request r;
    r.method = "POST";
    r.path = "/api/v1/ingress/jellyfin";
    r.rawQuery = query;
    r.target = r.path + (query.empty() ? "" : "?" + query);
    Handler guard = tokenMiddleware(
        [](const Request&, const std::string& userUuid) { return throwOkMessage(userUuid); }, db(),
        *cache);
    return guard(r);
  }
};

TEST_F(IngestGuardTest, Refusals) {
  accounts::User user = makeUser("alice");
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, "{\"error\":\"No key parameter provided\"}\n"},
      {"other=1", 401, "{\"error\":\"No key parameter provided\"}\n"},
      {"key=", 401, "{\"error\":\"A token is required\"}\n"},
      {"key", 401, "{\"error\":\"A token is required\"}\n"},
      {"key=notAToken", 401, "{\"error\":\"Invalid Token\"}\n"},
      {"key=" + user.Token, 200, "{\"message\":\"" + user.UUID + "\"}"},
      {"key=&key=" + user.Token, 401, "{\"error\":\"A token is required\"}\n"},
      // The token column pads with spaces; the token must still match byte for byte.
      {"key=" + user.Token + "%20", 401, "{\"error\":\"Invalid Token\"}\n"},
      {"key=" + user.Token + "%20%20", 401, "{\"error\":\"Invalid Token\"}\n"},
      {"key=" + user.Token + "+", 401, "{\"error\":\"Invalid Token\"}\n"},
      {"key=" + user.Token.substr(1), 401, "{\"error\":\"Invalid Token\"}\n"},
  };
  for (const auto& c : cases) {
    Response answer = call(c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
}

// A client told "Invalid Token" stops sending; a look-up that failed must tell it to come back.
TEST_F(IngestGuardTest, FailedLookUpIsATemporaryFailureNotBadCredentials) {
  accounts::User user = makeUser("alice");
  ASSERT_TRUE(db().execScript("RENAME TABLE `users` TO `users_away`").ok());
  for (const std::string& key : {user.Token, std::string("notAToken")}) {
    Response answer = call("key=" + key);
    EXPECT_EQ(answer.status, 503) << key;
    EXPECT_EQ(answer.body, "{\"error\":\"Failed to check token, try again later\"}") << key;
    EXPECT_EQ(answer.headers.value("Retry-After"), "10") << key;
  }
  ASSERT_TRUE(db().execScript("RENAME TABLE `users_away` TO `users`").ok());
  EXPECT_EQ(call("key=" + user.Token).status, 200);
  EXPECT_EQ(call("key=notAToken").status, 401);
}

TEST_F(IngestGuardTest, ResolutionIsCachedOnlyForAHit) {
  accounts::User user = makeUser("alice");
  std::string key = accounts::ingestTokenCacheKey(user.Token);
  EXPECT_EQ(key, "user_token:" + user.Token);
  EXPECT_EQ(cache->getRedisVal(key), "");

  auto first = accounts::getUserUuidForToken(db(), *cache, user.Token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, user.UUID);
  EXPECT_EQ(cache->getRedisVal(key), user.UUID);

  // Once cached, the old token keeps resolving after it is replaced and after the account is
  // deactivated; the new token resolves at once through the database.
  ASSERT_TRUE(db().query("UPDATE `users` SET `token` = 'replacementToken', `active` = 1").ok());
  EXPECT_EQ(*accounts::getUserUuidForToken(db(), *cache, user.Token), user.UUID);
  EXPECT_EQ(*accounts::getUserUuidForToken(db(), *cache, "replacementToken"), user.UUID);
  setColumn(user, "active", 0);
  EXPECT_EQ(*accounts::getUserUuidForToken(db(), *cache, user.Token), user.UUID);

  // An inactive account's uncached token, and a token nobody holds, leave no entry.
  auto inactive = accounts::getUserUuidForToken(db(), *cache, "freshInactiveToken");
  ASSERT_TRUE(db().query("UPDATE `users` SET `token` = 'freshInactiveToken'").ok());
  auto inactiveNow = accounts::getUserUuidForToken(db(), *cache, "freshInactiveToken");
  ASSERT_FALSE(inactive.ok());
  ASSERT_FALSE(inactiveNow.ok());
  EXPECT_EQ(inactiveNow.error().message, "Invalid Token");
  EXPECT_EQ(cache->getRedisVal(accounts::ingestTokenCacheKey("freshInactiveToken")), "");
  auto unknown = accounts::getUserUuidForToken(db(), *cache, "nobodyHasThis");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Invalid Token");
  EXPECT_EQ(cache->getRedisVal(accounts::ingestTokenCacheKey("nobodyHasThis")), "");
}

}  // namespace
}  // namespace tunelark::accounts
