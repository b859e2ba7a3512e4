#include "accounts/auth_guards.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts/account_fixture.h"
#include "http/responses.h"

namespace tunelark::accounts {
namespace {

using http::Handler;
using http::Request;
using http::Response;
using http::throwOkMessage;

using testing::AccountTest;
using testing::jsonRequest;

class AuthGuardsTest : public AccountTest {
 protected:
  std::string accessToken(const accounts::User& user) {
    auto token = accounts::generateJWTToken(*services, user, "");
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : "";
  }

  Handler jwt = jwtMiddleware(
      [](const Request&, const accounts::CustomClaims& claims, const std::string& reqUuid) {
        return throwOkMessage(claims.sub + "|" + reqUuid);
      },
      testing::kTestSecret);
  Handler admin() {
    return adminMiddleware(
        [](const Request&, const std::string& userUuid) { return throwOkMessage(userUuid); },
        testing::kTestSecret, db());
  }
};

TEST_F(AuthGuardsTest, BearerPrefixIsRemovedWhereverItStands) {
  accounts::User user = makeUser("alice");
  std::string token = accessToken(user);
  std::string passed = R"({"message":")" + user.UUID + R"(|"})";
  for (const std::string& header :
       {"Bearer " + token, token, token.substr(0, 10) + "Bearer " + token.substr(10)}) {
    EXPECT_EQ(jwt(jsonRequest("GET", "", header)).body, passed) << header;
  }
  Request withPath = jsonRequest("GET", "", "Bearer " + token);
  withPath.pathVariables = {{"uuid", "path-uuid"}};
  EXPECT_EQ(jwt(withPath).body, R"({"message":")" + user.UUID + R"(|path-uuid"})");
}

TEST_F(AuthGuardsTest, Refusals) {
  accounts::User plain = makeUser("plain");
  accounts::User boss = makeUser("boss");
  setColumn(boss, "admin", 1);
  std::string plainToken = "Bearer " + accessToken(plain);
  std::string bossToken = "Bearer " + accessToken(boss);

  struct Case {
    const char* what;
    Handler guard;
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"no header", jwt, "", 401, "{\"error\":\"Invalid JWT Token\"}\n"},
      {"garbage", jwt, "Bearer abc.def.ghi", 401, "{\"error\":\"Invalid JWT Token\"}\n"},
      {"admin guard, no header", admin(), "", 401, "{\"error\":\"Invalid JWT Token\"}\n"},
      {"not an administrator", admin(), plainToken, 401, "{\"error\":\"User is not admin\"}\n"},
      {"administrator", admin(), bossToken, 200, R"({"message":")" + boss.UUID + R"("})"},
  };
  for (const auto& c : cases) {
    Response response = c.guard(jsonRequest("GET", "", c.authorization));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.body) << c.what;
  }
}

TEST_F(AuthGuardsTest, AdminRightIsReadAtEveryRequest) {
  accounts::User boss = makeUser("boss");
  setColumn(boss, "admin", 1);
  std::string token = "Bearer " + accessToken(boss);
  EXPECT_EQ(admin()(jsonRequest("GET", "", token)).status, 200);
  setColumn(boss, "admin", 0);
  EXPECT_EQ(admin()(jsonRequest("GET", "", token)).body, "{\"error\":\"User is not admin\"}\n");
  // Deactivated: the access-token guard still lets the token through until it expires, the
  // administrator guard does not.
  setColumn(boss, "admin", 1);
  setColumn(boss, "active", 0);
  EXPECT_EQ(jwt(jsonRequest("GET", "", token)).status, 200);
  EXPECT_EQ(admin()(jsonRequest("GET", "", token)).body, "{\"error\":\"Invalid JWT Token\"}\n");
}

}  // namespace
}  // namespace tunelark::accounts
