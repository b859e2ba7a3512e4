// /healthz and /metrics on the real binary: health with the database or the cache gone, and
// counters that move with the requests and listens the service handles.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <memory>

#include "support/commit_cutting_proxy.h"
#include "support/http_client.h"
#include "support/private_redis.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "MetricsTokenMetricsTokenMetricsT";

// The value of one sample line ("name{labels} value"), or -1 when the line is missing.
double sampleOf(const std::string& text, const std::string& series) {
  std::string value;
  if (!RE2::PartialMatch(text, "(?m)^" + RE2::QuoteMeta(series) + " (\\S+)$", &value)) return -1;
  return std::stod(value);
}

class HealthEndpointsTest : public ::testing::Test {
 protected:
  void start(const std::string& mysqlHost, const store::CacheOptions& cache) {
    auto settings = sandbox.settings();
    settings["MYSQL_HOST"] = mysqlHost;
    settings["REDIS_HOST"] = cache.host;
    settings["REDIS_PORT"] = cache.port;
    sandbox.writeDotenv(settings);
    service = std::make_unique<ServiceProcess>(sandbox.directory(), Environment{});
    ASSERT_TRUE(service->waitUntilServing(sandbox.port())) << service->standardError();
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      EXPECT_EQ(service->wait(30s), 0) << service->standardError();
    }
  }

  ServiceSandbox sandbox{/*migrate=*/true};
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(HealthEndpointsTest, NamesWhatFailsAndIsNeverLimited) {
  auto proxy = std::make_unique<CommitCuttingProxy>(sandbox.database().options().host,
                                                    sandbox.database().options().port);
  PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  start("127.0.0.1:" + std::to_string(proxy->port()), redis.options());

  // More than any limiter's burst, on one connection.
  HttpConnection connection(sandbox.port());
  for (int i = 0; i < 30; ++i) {
    auto answer = connection.request("GET", "/healthz");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"ok","database":"ok","cache":"ok"})");
    EXPECT_EQ(answer->headers.value("Content-Type"), "application/json");
  }

  struct Step {
    const char* what;
    std::function<void()> change;
    int status;
    std::string body;
  } steps[] = {
      {"cache stopped", [&] { redis.stop(); }, 503,
       R"({"status":"failing","database":"ok","cache":"failing"})"},
      {"database gone too", [&] { proxy.reset(); }, 503,
       R"({"status":"failing","database":"failing","cache":"failing"})"},
      {"cache back", [&] { ASSERT_TRUE(redis.start()); }, 503,
       R"({"status":"failing","database":"failing","cache":"ok"})"},
  };
  for (const auto& step : steps) {
    step.change();
    // The cache pauses between reconnects after an outage; ask until the answer settles.
    WireResponse answer;
    for (int i = 0; i < 50; ++i) {
      answer = httpRequest(sandbox.port(), "GET", "/healthz");
      if (answer.body == step.body) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer.status, step.status) << step.what;
    EXPECT_EQ(answer.body, step.body) << step.what;
  }
  EXPECT_EQ(httpRequest(sandbox.port(), "GET", "/healthzx").status, 404);
}

TEST_F(HealthEndpointsTest, CountersMoveWithRequestsAndListens) {
  auto inserted = sandbox.database().db().query(
      "INSERT INTO users (uuid, created_at, modified_at, username, email, password, token) "
      "VALUES (UUID_TO_BIN(UUID(), true), NOW(), NOW(), 'lis', '', 'x', ?)",
      {std::string(kToken)});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  const auto& db = sandbox.database().options();
  start(db.host + ":" + std::to_string(db.port), testCacheOptions(sandbox.cachePrefix()));

  auto scrape = [&] {
    auto answer = httpRequest(sandbox.port(), "GET", "/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return answer.body;
  };
  std::string before = scrape();
  EXPECT_NE(before.find("# TYPE tunelark_http_request_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_GT(sampleOf(before, "process_resident_memory_bytes"), 0);
  EXPECT_GE(sampleOf(before, "tunelark_db_pool_open"), 1);

  for (int i = 0; i < 3; ++i) httpRequest(sandbox.port(), "GET", "/api/v1/serverinfo");
  httpRequest(sandbox.port(), "GET", "/api/v1/tracks/0b6f0a9e-1111-4c3e-9d7a-1e1e1e1e1e1e");
  httpRequest(sandbox.port(), "GET", "/api/v1/no/such/route/" + std::string(200, 'x'));
  httpRequest(sandbox.port(), "BREW", "/api/v1/stats");
  const std::string target = std::string("/api/v1/ingress/multiscrobbler?key=") + kToken;
  const std::string listen = R"({"artists":["Metric"],"album":"Fantasies","track":"Help",)"
                             R"("duration":200,"playDate":"2020-05-01T10:00:00Z"})";
  EXPECT_EQ(httpRequest(sandbox.port(), "POST", target, listen).body, R"({"message":"success"})");
  EXPECT_EQ(httpRequest(sandbox.port(), "POST", target, listen).body, R"({"message":"success"})");
  httpRequest(sandbox.port(), "POST", target, R"({"artists":"not a list"})");
  // The same play from a client protocol, and another play.
  http::Headers authorized;
  authorized.add("Authorization", std::string("Token ") + kToken);
  for (const char* track : {"Help", "Gimme Sympathy"}) {
    const std::string submission = fmt::format(
        R"({{"listen_type":"single","payload":[{{"listened_at":1588327200,"track_metadata":)"
        R"({{"artist_name":"Metric","track_name":"{}"}}}}]}})",
        track);
    EXPECT_EQ(httpRequest(sandbox.port(), "POST", "/apis/listenbrainz/1/submit-listens", submission,
                          authorized)
                  .body,
              R"({"status":"ok"})");
  }

  std::string after = scrape();
  struct Case {
    std::string series;
    double expected;
  } cases[] = {
      {R"(tunelark_http_requests_total{route="GET /api/v1/serverinfo",status="200"})", 3},
      {R"(tunelark_http_requests_total{route="GET /api/v1/tracks/{uuid}",status="200"})", 1},
      {R"(tunelark_http_requests_total{route="GET /api",status="404"})", 1},
      {R"(tunelark_http_requests_total{route="OTHER /api/v1/stats",status="405"})", 1},
      {R"(tunelark_http_requests_total{route="GET /metrics",status="200"})", 1},
      {R"(tunelark_http_request_duration_seconds_count{route="GET /api/v1/serverinfo"})", 3},
      {R"(tunelark_http_request_duration_seconds_bucket{route="GET /api/v1/serverinfo",le="+Inf"})",
       3},
      {R"(tunelark_listens_total{source="multiscrobbler",outcome="stored"})", 1},
      {R"(tunelark_listens_total{source="multiscrobbler",outcome="same_play"})", 1},
      {R"(tunelark_listens_total{source="multiscrobbler",outcome="refused"})", 1},
      {R"(tunelark_listens_total{source="listenbrainz",outcome="same_play"})", 1},
      {R"(tunelark_listens_total{source="listenbrainz",outcome="stored"})", 1},
      {"tunelark_cache_failures_total", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleOf(after, c.series), c.expected) << c.series;
  // The path as sent never becomes a label.
  EXPECT_EQ(after.find("xxxx"), std::string::npos);
  EXPECT_EQ(after.find("BREW"), std::string::npos);
  EXPECT_EQ(after.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tunelark::testing
