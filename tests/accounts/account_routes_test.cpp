// The account and settings routes on the real binary: limiter, guard and handler bound as the
// route table says.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include "platform/crypto.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;

std::string field(const std::string& body, const char* key) {
  auto value = boost::json::parse(body);
  const auto* found = value.as_object().if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : "";
}

std::string refreshTokenOf(const std::string& accessToken) {
  size_t begin = accessToken.find('.') + 1;
  auto claims =
      platform::base64UrlDecode(accessToken.substr(begin, accessToken.rfind('.') - begin));
  return field(*claims, "refresh_token");
}

TEST(AccountRoutesTest, RegisterLoginUseRefreshAndAdministerSettings) {
  ServiceSandbox sandbox;
  sandbox.writeDotenv(sandbox.settings());
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  unsigned short port = sandbox.port();

  auto registered = httpRequest(port, "POST", "/api/v1/register",
                                R"({"username":"alice","password":"password1"})");
  EXPECT_EQ(registered.body, R"({"message":"User created succesfully. You may now login"})");

  auto login =
      httpRequest(port, "POST", "/api/v1/login", R"({"username":"alice","password":"password1"})");
  std::string token = field(login.body, "token");
  ASSERT_FALSE(token.empty()) << login.body;
  http::Headers bearer;
  bearer.add("Authorization", "Bearer " + token);

  auto user = httpRequest(port, "GET", "/api/v1/user", "", bearer);
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(field(user.body, "username"), "alice");
  EXPECT_EQ(field(user.body, "created_ip"), "127.0.0.1");
  std::string ingestToken = field(user.body, "token");
  EXPECT_EQ(httpRequest(port, "PATCH", "/api/v1/user", R"({"token":true})", bearer).body,
            R"({"message":"User updated successfully"})");
  EXPECT_NE(field(httpRequest(port, "GET", "/api/v1/user", "", bearer).body, "token"), ingestToken);

  auto anonymous = httpRequest(port, "GET", "/api/v1/user");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Invalid JWT Token\"}\n");

  std::string refreshBody = R"({"token":")" + refreshTokenOf(token) + R"("})";
  EXPECT_FALSE(
      field(httpRequest(port, "POST", "/api/v1/refresh", refreshBody).body, "token").empty());
  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/refresh", refreshBody).body,
            R"({"error":"Invalid refresh token"})");

  auto notAdmin = httpRequest(port, "GET", "/api/v1/config", "", bearer);
  EXPECT_EQ(notAdmin.status, 401);
  EXPECT_EQ(notAdmin.body, "{\"error\":\"User is not admin\"}\n");
  ASSERT_TRUE(sandbox.database().db().query("UPDATE users SET admin = 1").ok());
  EXPECT_EQ(
      httpRequest(port, "GET", "/api/v1/config", "", bearer).body,
      R"({"configs":{"REGISTRATION_ENABLED":"1","SPOTIFY_API_ID":"","SPOTIFY_API_SECRET":""}})");
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/v1/config", R"({"REGISTRATION_ENABLED":"0"})", bearer).body,
      R"({"message":"Config updated successfully"})");
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/v1/register", R"({"username":"bob","password":"password1"})")
          .body,
      R"({"error":"Registration is currently disabled"})");
  EXPECT_EQ(httpRequest(port, "GET", "/api/v1/serverinfo").body,
            R"({"version":"0.1.0","registration_enabled":"0"})");

  // The heavy limiter on registration: a burst of two per connection.
  HttpConnection connection(port);
  for (int expected : {200, 200, 429}) {
    auto answer = connection.request("POST", "/api/v1/register", "{}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, expected);
  }

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << service.standardError();
}

}  // namespace
}  // namespace tunelark::testing
