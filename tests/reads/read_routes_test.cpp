// The read routes on the real binary: bound with the limiter and guard the route table says.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

// One account is made, logged in and looked up, and its uuid then fills the paths. Each step needs
// the one before it, so a failed start or registration ends the test at once.
TEST(ReadRoutesTest, RoutesReachTheirHandlers) {
  ServiceSandbox sandbox;
  // The settings are written before the process is started in the same directory.
  sandbox.writeDotenv(sandbox.settings());
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  unsigned short port = sandbox.port();

  ASSERT_EQ(httpRequest(port, "POST", "/api/v1/register",
                        R"({"username":"alice","password":"password1"})")
                .status,
            200);
  auto login =
      httpRequest(port, "POST", "/api/v1/login", R"({"username":"alice","password":"password1"})");
  // auto makes a copy here, so the token outlives the parsed document, which is a temporary.
  auto token = boost::json::parse(login.body).at("token").as_string();
  http::Headers bearer;
  bearer.add("Authorization", "Bearer " + std::string(token));
  auto profile = boost::json::parse(httpRequest(port, "GET", "/api/v1/profile/alice").body);
  std::string uuid(profile.at("uuid").as_string());
  // An account without listens has null here, not 0.
  EXPECT_EQ(profile.at("scrobbles"), nullptr);

  std::string history = "/api/v1/user/" + uuid + "/scrobbles";
  auto anonymous = httpRequest(port, "GET", history);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Invalid JWT Token\"}\n");
  // No limiter on the history: far more requests than the light bucket holds.
  HttpConnection connection(port);
  // All 30 requests go over one connection and carry the token. An empty history still answers
  // page 1, with items null and not an empty list.
  for (int i = 0; i < 30; ++i) {
    auto response = connection.request("GET", history, "", bearer);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 200) << i;
    EXPECT_EQ(response->body, R"({"meta":{"count":0,"total":0,"page":1},"items":null})");
  }

  // These requests carry no token, and a refusal also comes with status 200, so only the body
  // tells which handler answered. "/tracks/top/top" must reach the chart by user, while
  // "/tracks/<uuid>/top" is the list of a track's listeners. The user's uuid names no track, album
  // or artist, hence "Invalid UUID" for those three.
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/v1/artists/top/" + uuid, R"({"artists":{}})"},
      {"/api/v1/albums/top/" + uuid, R"({"artists":{}})"},
      {"/api/v1/tracks/top/" + uuid, R"({"tracks":{}})"},
      {"/api/v1/tracks/top/top", R"({"error":"Failed to fetch top tracks"})"},
      {"/api/v1/tracks/" + uuid + "/top",
       R"({"meta":{"count":0,"total":0,"page":1},"items":null})"},
      {"/api/v1/tracks/" + uuid, R"({"error":"Invalid UUID"})"},
      {"/api/v1/albums/" + uuid, R"({"error":"Invalid UUID"})"},
      {"/api/v1/artists/" + uuid, R"({"error":"Invalid UUID"})"},
      {"/api/v1/profile/nobody", R"({"error":"Invalid Username"})"},
  };
  for (const auto& c : cases) {
    auto response = httpRequest(port, "GET", c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
  auto stats = boost::json::parse(httpRequest(port, "GET", "/api/v1/stats").body);
  EXPECT_EQ(stats.at("users"), 1);
  EXPECT_EQ(stats.at("scrobbles"), 0);
  // The path is known but the method is not, which gives 405.
  EXPECT_EQ(httpRequest(port, "PUT", "/api/v1/stats").status, 405);
}

}  // namespace
}  // namespace tunelark::testing
