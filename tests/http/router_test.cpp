#include "http/router.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/responses.h"

namespace tunelark::http {
namespace {

struct Case {
  std::string method;
  std::string path;
  std::string query;
  int status;
  std::string body;      // expected body, or "" for any
  std::string location;  // expected Location, or ""
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.method << " " << c.path << "?" << c.query;
}

class RouterTest : public ::testing::Test {
 protected:
  Handler named(std::string name) {
    return [this, name](const Request& request) {
      calls.push_back(name);
      std::string body = name;
      for (const auto& [key, value] : request.pathVariables) body += " " + key + "=" + value;
      return throwOkMessage(body);
    };
  }

  Router makeRouter() {
    return Router(
        {
            {"GET", "/user", named("getUser")},
            {"PATCH", "/user", named("patchUser")},
            {"GET", "/user/{uuid}/scrobbles", named("getScrobbles")},
            {"GET", "/stats", named("handleStats")},
            {"GET", "/tracks/top/{uuid}", named("getTracks")},
            {"GET", "/tracks/{uuid}", named("getTrack")},
            {"GET", "/tracks/{uuid}/top", named("getTopUsersForTrack")},
            {"POST", "/register", limitMiddleware(named("handleRegister"), heavy, {})},
            {"", "/link/spotify", named("postSpotifyReponse")},
        },
        {
            {"/api", nullptr},
            {"/img", named("img")},
            {"/docs/", named("docs")},
            {"/docs", named("docsRedirect")},
            {"/", named("spa")},
        });
  }

  Response send(const std::string& method, const std::string& path, const std::string& query = "",
                Headers headers = {}, const std::string& remote = "192.0.2.7:4000") {
    Request request;
    request.method = method;
    request.path = path;
    request.rawQuery = query;
    request.headers = std::move(headers);
    request.remoteAddress = remote;
    return router.handle(request);
  }

  IPRateLimiter heavy{0.25, 2};
  std::vector<std::string> calls;
  Router router = makeRouter();
};

TEST_F(RouterTest, DispatchesInTableOrder) {
  const Case cases[] = {
      {"GET", "/api/v1/user", "", 200, R"({"message":"getUser"})", ""},
      {"PATCH", "/api/v1/user", "", 200, R"({"message":"patchUser"})", ""},
      {"GET", "/api/v1/user/abc/scrobbles", "", 200, R"({"message":"getScrobbles uuid=abc"})", ""},
      {"GET", "/api/v1/tracks/top/top", "", 200, R"({"message":"getTracks uuid=top"})", ""},
      {"GET", "/api/v1/tracks/x/top", "", 200, R"({"message":"getTopUsersForTrack uuid=x"})", ""},
      {"GET", "/api/v1/link/spotify", "code=1", 200, R"({"message":"postSpotifyReponse"})", ""},
      {"POST", "/api/v1/link/spotify", "", 200, R"({"message":"postSpotifyReponse"})", ""},
      {"PUT", "/api/v1/stats", "", 405, "", ""},
      {"PUT", "/api/v1/user", "", 405, "", ""},
      {"OPTIONS", "/api/v1/stats", "", 405, "", ""},
      {"GET", "/api/v1/nothing", "", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/user//scrobbles", "", 301, "", "/api/v1/user/scrobbles"},
      {"GET", "/api", "", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/stats/", "a=1", 301, "", "/api/v1/stats?a=1"},
      {"GET", "/api/v1/tracks/x/", "", 301, "", "/api/v1/tracks/x"},
      {"PUT", "/api/v1/stats/", "", 405, "", ""},
      {"GET", "/api//v1/./stats", "q=a%20b", 301, "", "/api/v1/stats?q=a%20b"},
      {"GET", "/img/../docs", "", 301, "", "/docs"},
      {"GET", "/a b", "", 200, R"({"message":"spa"})", ""},
      {"GET", "/a/./b/", "", 301, "", "/a/b/"},
      {"GET", "/nothing", "", 200, R"({"message":"spa"})", ""},
      {"GET", "/imgx", "", 200, R"({"message":"img"})", ""},
      {"GET", "/docs", "", 200, R"({"message":"docsRedirect"})", ""},
      {"GET", "/docsx", "", 200, R"({"message":"docsRedirect"})", ""},
      {"DELETE", "/docs/a.css", "", 200, R"({"message":"docs"})", ""},
  };
  for (const auto& c : cases) {
    Response response = send(c.method, c.path, c.query);
    EXPECT_EQ(response.status, c.status) << c;
    if (c.status != 301) {
      EXPECT_EQ(response.body, c.body) << c;
    }
    EXPECT_EQ(std::string(response.headers.value("Location")), c.location) << c;
    EXPECT_EQ(std::string(response.headers.value("Vary")), "Origin") << c;
  }
}

TEST_F(RouterTest, PreflightIsAnsweredByTheFilterAlone) {
  Headers headers;
  headers.add("Origin", "https://example.org");
  headers.add("Access-Control-Request-Method", "patch");
  headers.add("Access-Control-Request-Headers", "authorization, x-custom_thing,CONTENT-TYPE");
  for (int i = 0; i < 5; ++i) {
    Response response = send("OPTIONS", "/api/v1/register", "", headers);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.all("Vary"),
              (std::vector<std::string_view>{"Origin", "Access-Control-Request-Method",
                                             "Access-Control-Request-Headers"}));
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Methods"), "PATCH");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Headers"),
              "Authorization, X-Custom_Thing, Content-Type");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Credentials"), "true");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(heavy.size(), 0u) << "a preflight must not reach the limiter";
}

TEST_F(RouterTest, PreflightForAMethodNotAllowedGetsOnlyVary) {
  Headers headers;
  headers.add("Origin", "https://example.org");
  headers.add("Access-Control-Request-Method", "PUT");
  Response response = send("OPTIONS", "/api/v1/user", "", headers);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.size(), 3u);
  EXPECT_FALSE(response.headers.has("Access-Control-Allow-Origin"));
}

TEST_F(RouterTest, ActualRequestsWithOriginGetCorsHeadersWhateverTheAnswer) {
  Headers headers;
  headers.add("Origin", "https://example.org");
  for (std::string path : {"/api/v1/nothing", "/api/v1/user", "/"}) {
    Response response = send("GET", path, "", headers);
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Credentials"), "true") << path;
  }
  EXPECT_FALSE(send("PUT", "/api/v1/user", "", headers).headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(send("GET", "/api/v1/user").headers.has("Access-Control-Allow-Origin"));
}

// A route's answer at hand comes back from dispatch itself, with the CORS headers; when it
// has none, dispatch hands over the work that runs the route's handler.
TEST(RouterAtHandTest, AnswersAtHandWithoutWorkElseHandsOverTheHandler) {
  bool cached = false;
  int handlerCalls = 0;
  Router router({{"GET", "/info",
                  [&](const Request&) {
                    ++handlerCalls;
                    return throwOkMessage("from handler");
                  },
                  [&](const Request&) -> std::optional<Response> {
                    if (!cached) return std::nullopt;
                    return throwOkMessage("from cache");
                  }}},
                {});
  struct AtHandCase {
    bool cached;
    bool work;
    std::string body;
  };
  const AtHandCase cases[] = {
      {true, false, R"({"message":"from cache"})"},
      {false, true, R"({"message":"from handler"})"},
  };
  for (const auto& c : cases) {
    cached = c.cached;
    Request request;
    request.method = "GET";
    request.path = "/api/v1/info";
    request.headers.add("Origin", "https://example.org");
    Dispatch dispatched = router.dispatch(request);
    ASSERT_EQ(std::holds_alternative<Work>(dispatched), c.work) << c.body;
    Response response =
        c.work ? std::get<Work>(dispatched)() : std::get<Response>(std::move(dispatched));
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), "*") << c.body;
  }
  EXPECT_EQ(handlerCalls, 1);
}

// An answer at hand that was slow (a hanging cache) sends the next requests to the handler.
TEST(RouterAtHandTest, SlowAnswerAtHandSendsTheNextRequestsToTheHandler) {
  int atHandCalls = 0;
  Router router({{"GET", "/info", [](const Request&) { return throwOkMessage("from handler"); },
                  [&](const Request&) -> std::optional<Response> {
                    ++atHandCalls;
                    std::this_thread::sleep_for(kAtHandSlow + std::chrono::milliseconds(10));
                    return throwOkMessage("from cache");
                  }}},
                {});
  const bool handedOver[] = {false, true, true};
  for (bool expected : handedOver) {
    Request request;
    request.method = "GET";
    request.path = "/api/v1/info";
    EXPECT_EQ(std::holds_alternative<Work>(router.dispatch(request)), expected);
  }
  EXPECT_EQ(atHandCalls, 1);
}

TEST_F(RouterTest, LimiterKeysOnAddressAndPort) {
  EXPECT_EQ(send("POST", "/api/v1/register").status, 200);
  EXPECT_EQ(send("POST", "/api/v1/register").status, 200);
  Response refused = send("POST", "/api/v1/register");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"message":"Too many requests"})");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(send("POST", "/api/v1/register", "", {}, "192.0.2.7:4001").status, 200);
  EXPECT_EQ(send("POST", "/api/v1/register", "", {}, "[2001:db8::1]:4000").status, 200);
}

TEST(LimitMiddlewareTest, BehindATrustedProxyEachForwardedClientHasItsOwnBucket) {
  IPRateLimiter limiter(0, 2);
  const std::vector<std::string> proxies = {"10.0.0.1"};
  Handler limited =
      limitMiddleware([](const Request&) { return throwOkMessage("ok"); }, limiter, proxies);
  auto status = [&](const char* peer, const char* client) {
    Request request;
    request.method = "POST";
    request.remoteAddress = peer;
    request.headers.add("X-Forwarded-For", client);
    return limited(request).status;
  };
  // One kept-alive connection of the proxy carries two clients: the first one's flood is its own.
  EXPECT_EQ(status("10.0.0.1:40000", "203.0.113.9"), 200);
  EXPECT_EQ(status("10.0.0.1:40000", "203.0.113.9"), 200);
  EXPECT_EQ(status("10.0.0.1:40000", "203.0.113.9"), 429);
  EXPECT_EQ(status("10.0.0.1:40000", "198.51.100.4"), 200);
  // A new connection of the proxy brings that client no new bucket.
  EXPECT_EQ(status("10.0.0.1:40001", "203.0.113.9"), 429);
  // A direct client's forwarding header counts for nothing; each connection has its bucket.
  EXPECT_EQ(status("192.0.2.7:5000", "198.51.100.4"), 200);
  EXPECT_EQ(status("192.0.2.7:5000", "198.51.100.4"), 200);
  EXPECT_EQ(status("192.0.2.7:5000", "198.51.100.4"), 429);
  EXPECT_EQ(status("192.0.2.7:5001", "198.51.100.4"), 200);
}

TEST(TokenBucketTest, RefillsContinuouslyUpToTheBurst) {
  const MonotonicTime start{std::chrono::hours(1)};
  TokenBucket bucket(0.25, 2, start);
  EXPECT_TRUE(bucket.allow(start));
  EXPECT_TRUE(bucket.allow(start));
  EXPECT_FALSE(bucket.allow(start));
  EXPECT_FALSE(bucket.allow(start + std::chrono::milliseconds(3900)));
  EXPECT_TRUE(bucket.allow(start + std::chrono::seconds(4)));
  EXPECT_FALSE(bucket.allow(start + std::chrono::seconds(4)));
  EXPECT_TRUE(bucket.allow(start + std::chrono::seconds(100)));
  EXPECT_TRUE(bucket.allow(start + std::chrono::seconds(100)));
  EXPECT_FALSE(bucket.allow(start + std::chrono::seconds(100)));
}

TEST(IPRateLimiterTest, SharesOneBucketPerKeyAndDropsRefilledOnes) {
  MonotonicTime now{std::chrono::hours(1)};
  IPRateLimiter limiter(0.25, 2, [&now] { return now; });
  auto first = limiter.GetLimiter("192.0.2.7:1");
  EXPECT_EQ(first, limiter.GetLimiter("192.0.2.7:1"));
  EXPECT_TRUE(limiter.allow("192.0.2.7:1"));
  EXPECT_TRUE(limiter.allow("192.0.2.7:1"));
  EXPECT_FALSE(limiter.allow("192.0.2.7:1"));
  for (int port = 2; port < 1000; ++port) limiter.allow("192.0.2.7:" + std::to_string(port));
  first.reset();
  EXPECT_EQ(limiter.size(), 999u);
  // Eight seconds refill every bucket; the next sweep drops them all but the one asked for.
  now += std::chrono::seconds(11);
  auto again = limiter.GetLimiter("192.0.2.7:1");
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_TRUE(again->allow(now));
  EXPECT_TRUE(again->allow(now));
  EXPECT_FALSE(again->allow(now));
  // A bucket that is still drawing down survives a sweep.
  now += std::chrono::seconds(11);
  limiter.allow("192.0.2.8:1");
  auto held = limiter.GetLimiter("192.0.2.7:1");
  EXPECT_EQ(limiter.size(), 2u);
}

// Routes whose first own segment is a variable, or that have none, are tried in their place
// in the table among the routes named by the path's first segment.
TEST(RouterOrderTest, VariableAndShortRoutesKeepTheirPlaceInTheTable) {
  auto named = [](std::string name) {
    return [name](const Request& request) {
      std::string body = name;
      for (const auto& [key, value] : request.pathVariables) body += " " + key + "=" + value;
      return throwOkMessage(body);
    };
  };
  Router router(
      {
          {"GET", "/a/{id}", named("aId")},
          {"GET", "/{kind}/b", named("kindB")},
          {"POST", "/a/b", named("postAB")},
          {"GET", "", named("root")},
          {"GET", "/", named("rootSlash")},
          {"DELETE", "/{kind}", named("deleteKind")},
          {"GET", "/c", named("c")},
      },
      {{"/api", nullptr}});
  const Case cases[] = {
      {"GET", "/api/v1/a/b", "", 200, R"({"message":"aId id=b"})", ""},
      {"POST", "/api/v1/a/b", "", 200, R"({"message":"postAB"})", ""},
      {"GET", "/api/v1/z/b", "", 200, R"({"message":"kindB kind=z"})", ""},
      {"PUT", "/api/v1/z/b", "", 405, "", ""},
      {"GET", "/api/v1/a/b/", "", 301, "", "/api/v1/a/b"},
      {"GET", "/api/v1/z/b/", "x=1", 301, "", "/api/v1/z/b?x=1"},
      {"GET", "/api/v1", "", 200, R"({"message":"root"})", ""},
      {"GET", "/api/v1/", "", 301, "", "/api/v1"},
      {"DELETE", "/api/v1/c", "", 200, R"({"message":"deleteKind kind=c"})", ""},
      {"GET", "/api/v1/c", "", 200, R"({"message":"c"})", ""},
      {"GET", "/api/v1/c/", "", 301, "", "/api/v1/c"},
      {"DELETE", "/api/v1/c/", "", 301, "", "/api/v1/c"},
      {"POST", "/api/v1/c", "", 405, "", ""},
      {"GET", "/api/v1/q", "", 405, "", ""},
      {"GET", "/api/v1/q/", "", 405, "", ""},
      {"GET", "/api/v1/q/r", "", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/q/r/", "", 404, "404 page not found\n", ""},
      {"GET", "/api/v2/a/b", "", 404, "404 page not found\n", ""},
      {"DELETE", "/api/v1/a%2Fb", "", 200, R"({"message":"deleteKind kind=a%2Fb"})", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.rawQuery = c.query;
    Response response = router.handle(request);
    EXPECT_EQ(response.status, c.status) << c;
    if (c.status != 301) {
      EXPECT_EQ(response.body, c.body) << c;
    }
    EXPECT_EQ(std::string(response.headers.value("Location")), c.location) << c;
  }
}

// Every path of up to seven characters made of "/", "." and "a": redirected exactly when
// cleaning changes it, to the cleaned path.
TEST(PathTest, RedirectsExactlyThePathsCleaningChanges) {
  Router router({}, {{"/", nullptr}});
  std::vector<std::string> paths = {""};
  for (size_t begin = 0, length = 0; length < 7; ++length) {
    size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const auto& path : paths) {
    Request request;
    request.method = "GET";
    request.path = path;
    Response response = router.handle(request);
    std::string cleaned = cleanPath(path);
    if (cleaned == path) {
      EXPECT_EQ(response.status, 404) << path;
    } else {
      EXPECT_EQ(response.status, 301) << path;
      EXPECT_EQ(std::string(response.headers.value("Location")), escapePath(cleaned)) << path;
    }
  }
}

TEST(PathTest, CleanPathKeepsTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},        {"//", "/"},         {"a", "/a"},
      {"/a/b/", "/a/b/"}, {"/a/../..", "/"}, {"/a/./b", "/a/b"},  {"/../x/", "/x/"},
      {"/a//b", "/a/b"},  {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cleanPath(input), expected) << input;
}

}  // namespace
}  // namespace tunelark::http
