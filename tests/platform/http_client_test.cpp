#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "platform/oauth2.h"
#include "support/fake_http_server.h"

namespace tunelark::platform {
namespace {

using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::ScriptedResponse;

TEST(HttpClientTest, SendsTheRequestAndReturnsAnyStatus) {
  FakeHttpServer server;
  ScriptedResponse throttled = jsonResponse(R"({"error":{"status":429}})", 429);
  throttled.headers.add("Retry-After", "7");
  server.route("POST", "/thing", throttled);

  CurlHttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/thing?a=1";
  request.headers.add("X-Test", "yes");
  request.body = "payload";
  auto response = client.send(request);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->headers.value("Retry-After"), "7");
  EXPECT_EQ(response->body, R"({"error":{"status":429}})");

  auto seen = server.requestsTo("/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "a=1");
  EXPECT_EQ(seen[0].headers.value("X-Test"), "yes");
  EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClientTest, BoundsTimeAndSizeAndRefusesOtherSchemes) {
  FakeHttpServer server;
  ScriptedResponse silent;
  silent.hang = true;
  server.route("GET", "/silent", silent);
  server.route("GET", "/big", jsonResponse(std::string(4096, 'x')));

  CurlHttpClient client(
      HttpClientOptions{std::chrono::milliseconds(2000), std::chrono::milliseconds(300), 1024});
  struct Case {
    std::string url;
    ErrorKind code;
  } cases[] = {
      {server.url() + "/silent", kHttpTimedOut},
      {server.url() + "/big", kHttpTooLarge},
      {"file:///etc/passwd", kHttpTransport},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    auto response = client.send(request);
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_EQ(response.error().kind, c.code) << c.url << ": " << response.error().message;
  }
}

TEST(HttpClientTest, PercentEncodesEverythingButUnreserved) {
  EXPECT_EQ(percentEncode("a b&c#d=e/~._-"), "a%20b%26c%23d%3De%2F~._-");
  EXPECT_EQ(formEncode({{"grant_type", "code"}, {"x", "1+2"}}), "grant_type=code&x=1%2B2");
}

class OAuth2Test : public ::testing::Test {
 protected:
  OAuthConfig config() {
    return {"client id",
            "s3cret",
            server.url() + "/authorize",
            server.url() + "/api/token",
            "http://localhost:42069/api/v1/link/spotify",
            {"one", "two"}};
  }
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  WallClock clock = [this] { return now; };
  FakeHttpServer server;
  CurlHttpClient http;
};

TEST_F(OAuth2Test, ExchangesACodeWithClientCredentials) {
  server.route("POST", "/api/token",
               jsonResponse(R"({"access_token":"A1","token_type":"Bearer","expires_in":3600,)"
                            R"("refresh_token":"R1","scope":"one two"})"));
  auto token = exchangeCode(http, config(), "the code", clock);
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token->accessToken, "A1");
  EXPECT_EQ(token->refreshToken, "R1");
  EXPECT_EQ(token->expiry, now + std::chrono::seconds(3600));

  auto sent = server.requestsTo("/api/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].formValue("grant_type"), "authorization_code");
  EXPECT_EQ(sent[0].formValue("code"), "the code");
  EXPECT_EQ(sent[0].formValue("redirect_uri"), "http://localhost:42069/api/v1/link/spotify");
  // base64("client%20id:s3cret")
  EXPECT_EQ(sent[0].headers.value("Authorization"), "Basic Y2xpZW50JTIwaWQ6czNjcmV0");

  EXPECT_EQ(authCodeUrl(config(), "st.1"),
            server.url() +
                "/authorize?client_id=client%20id&redirect_uri=http%3A%2F%2Flocalhost%3A42069%2F"
                "api%2Fv1%2Flink%2Fspotify&response_type=code&scope=one%20two&state=st.1");
}

TEST_F(OAuth2Test, RefreshesAnExpiredTokenAndKeepsTheOldRefreshToken) {
  server.route("POST", "/api/token",
               jsonResponse(R"({"access_token":"A2","token_type":"Bearer","expires_in":3600})"));
  TokenSource source(http, config(), {"A1", "Bearer", "R1", now + std::chrono::seconds(5)}, clock);
  auto token = source.token();
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token->accessToken, "A2");
  EXPECT_EQ(token->refreshToken, "R1");
  EXPECT_TRUE(source.refreshed());
  auto sent = server.requestsTo("/api/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].formValue("grant_type"), "refresh_token");
  EXPECT_EQ(sent[0].formValue("refresh_token"), "R1");

  // Still valid: no second refresh.
  ASSERT_TRUE(source.token().ok());
  EXPECT_EQ(server.requestsTo("/api/token").size(), 1u);

  server.route("POST", "/api/token", jsonResponse(R"({"error":"invalid_grant"})", 400));
  now += std::chrono::hours(2);
  auto refused = source.token();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "oauth2: cannot fetch token: status 400 invalid_grant");
  EXPECT_EQ(source.current().accessToken, "A2");
}

// Answers each address from a script: a redirect (status and Location) or 200 "done".
class ScriptedRedirects : public HttpClient {
 public:
  std::map<std::string, std::pair<int, std::string>> moves;
  std::vector<HttpRequest> seen;

  Result<HttpResponse> send(const HttpRequest& request) override {
    seen.push_back(request);
    HttpResponse response;
    auto move = moves.find(request.url);
    if (move == moves.end()) {
      response.status = 200;
      response.body = "done";
    } else {
      response.status = move->second.first;
      response.headers.add("Location", move->second.second);
    }
    return response;
  }
};

TEST(HttpClientTest, FollowsRedirectsOnlyToTheSameHostAndNeverDownToHttp) {
  struct Case {
    std::string start;
    std::vector<std::tuple<std::string, int, std::string>> moves;  // from, status, Location
    std::string reached;                                           // empty: refused
    bool permanent = false;
  } cases[] = {
      {"http://music.example/rest/ping.view?u=a&t=b",
       {{"http://music.example/rest/ping.view?u=a&t=b", 301,
         "https://music.example/rest/ping.view?u=a&t=b"}},
       "https://music.example/rest/ping.view?u=a&t=b",
       true},
      {"http://music.example:4533/rest/x?q",
       {{"http://music.example:4533/rest/x?q", 308, "/navidrome/rest/x?q#top"}},
       "http://music.example:4533/navidrome/rest/x?q",
       true},
      {"http://Music.Example/a",
       {{"http://Music.Example/a", 301, "https://music.example:8443/a"},
        {"https://music.example:8443/a", 302, "b"}},
       "https://music.example:8443/b",
       false},
      {"http://music.example/a",
       {{"http://music.example/a", 307, "http://music.example/b"}},
       "http://music.example/b",
       false},
      {"https://music.example/a", {{"https://music.example/a", 301, "http://music.example/a"}}, ""},
      {"http://music.example/a", {{"http://music.example/a", 301, "http://other.example/a"}}, ""},
      {"http://music.example/a", {{"http://music.example/a", 302, "//other.example/a"}}, ""},
      {"http://music.example/a", {{"http://music.example/a", 301, "ftp://music.example/a"}}, ""},
      {"http://music.example/a", {{"http://music.example/a", 301, "file:///etc/passwd"}}, ""},
      {"http://music.example/a",
       {{"http://music.example/a", 301, "http://user:pw@music.example/a"}},
       ""},
      {"http://music.example/a", {{"http://music.example/a", 301, "http://[::1/a"}}, ""},
      {"http://music.example/0",
       {{"http://music.example/0", 301, "/1"},
        {"http://music.example/1", 301, "/2"},
        {"http://music.example/2", 301, "/3"},
        {"http://music.example/3", 301, "/4"},
        {"http://music.example/4", 301, "/5"},
        {"http://music.example/5", 301, "/6"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ScriptedRedirects http;
    for (const auto& [from, status, location] : c.moves) http.moves[from] = {status, location};
    HttpRequest request;
    request.url = c.start;
    auto followed = sendFollowingRedirects(http, request, 5);
    if (c.reached.empty()) {
      ASSERT_FALSE(followed.ok());
      EXPECT_EQ(followed.error().kind, kHttpRedirectRefused);
      EXPECT_TRUE(followed.error().message.starts_with("HTTP redirect refused"));
      continue;
    }
    ASSERT_TRUE(followed.ok()) << followed.error().message;
    EXPECT_EQ(followed->response.body, "done");
    EXPECT_EQ(followed->url, c.reached);
    EXPECT_TRUE(followed->redirected);
    EXPECT_EQ(followed->permanent, c.permanent);
    EXPECT_EQ(http.seen.back().url, c.reached);
  }

  // A redirect that says "see other" turns a POST into a GET without its body; 307 keeps both.
  for (int status : {303, 307}) {
    ScriptedRedirects http;
    http.moves["http://music.example/post"] = {status, "/then"};
    HttpRequest request;
    request.method = "POST";
    request.url = "http://music.example/post";
    request.body = "form";
    ASSERT_TRUE(sendFollowingRedirects(http, request, 5).ok());
    ASSERT_EQ(http.seen.size(), 2u);
    EXPECT_EQ(http.seen[1].method, status == 303 ? "GET" : "POST") << status;
    EXPECT_EQ(http.seen[1].body, status == 303 ? "" : "form") << status;
  }

  // Without a redirect nothing is followed and the answer is the first one.
  ScriptedRedirects direct;
  HttpRequest request;
  request.url = "http://music.example/a";
  auto answered = sendFollowingRedirects(direct, request, 5);
  ASSERT_TRUE(answered.ok());
  EXPECT_FALSE(answered->redirected);
  EXPECT_FALSE(answered->permanent);
  EXPECT_EQ(answered->url, "http://music.example/a");
}

// expires_in comes from the token server: a lifetime no clock can hold is kept as no expiry
// rather than converted (undefined for a double past the integer's range) or overflowed.
TEST_F(OAuth2Test, LifetimesBeyondTheClockMeanNoExpiry) {
  struct Case {
    const char* expiresIn;
    std::chrono::system_clock::time_point expected;
  } cases[] = {
      {"3600", now + std::chrono::seconds(3600)},
      {"3600.9", now + std::chrono::seconds(3600)},
      {"0", {}},
      {"-5", {}},
      {"9e15", {}},
      {"1e300", {}},
  };
  for (const auto& c : cases) {
    server.route(
        "POST", "/api/token",
        jsonResponse(std::string(R"({"access_token":"A1","expires_in":)") + c.expiresIn + "}"));
    auto token = exchangeCode(http, config(), "code", clock);
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(token->expiry, c.expected) << c.expiresIn;
  }
}

}  // namespace
}  // namespace tunelark::platform
