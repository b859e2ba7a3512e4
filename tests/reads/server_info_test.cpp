#include "reads/server_info.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

#include "support/private_redis.h"
#include "support/service_sandbox.h"
#include "support/test_database.h"

namespace tunelark::reads {
namespace {

class ServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = store::Cache::connect(testing::testCacheOptions());
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    cache = std::move(*connected);
  }

  testing::TestDatabase database;
  std::unique_ptr<store::Cache> cache;
};

TEST_F(ServerInfoTest, FreshDatabaseAnswersOpenRegistrationAndFillsTheCache) {
  auto response = getServerInfo(*cache, database.db());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"version":"0.1.0","registration_enabled":"1"})");
  EXPECT_EQ(cache->getRedisVal("REGISTRATION_ENABLED"), "1");
}

TEST_F(ServerInfoTest, CacheIsReadBeforeTheTable) {
  ASSERT_TRUE(database.db()
                  .query("UPDATE `config` SET `value` = '0' WHERE `key` = 'REGISTRATION_ENABLED'")
                  .ok());
  ASSERT_TRUE(cache->setRedisVal("REGISTRATION_ENABLED", "1").ok());
  EXPECT_EQ(getServerInfo(*cache, database.db()).body,
            R"({"version":"0.1.0","registration_enabled":"1"})");
  ASSERT_TRUE(cache->setRedisVal("REGISTRATION_ENABLED", "").ok());
  EXPECT_EQ(getServerInfo(*cache, database.db()).body,
            R"({"version":"0.1.0","registration_enabled":"0"})");
}

TEST_F(ServerInfoTest, MissingSettingRowIsAnError) {
  ASSERT_TRUE(
      database.db().query("DELETE FROM `config` WHERE `key` = 'REGISTRATION_ENABLED'").ok());
  auto response = getServerInfo(*cache, database.db());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"error":"Error fetching serverinfo"})");
}

TEST_F(ServerInfoTest, CacheOutageFallsBackToTheTable) {
  // A private Redis that the test stops while the client is live.
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  auto live = store::Cache::connect(redis.options());
  ASSERT_TRUE(live.ok());
  redis.stop();
  auto response = getServerInfo(**live, database.db());
  EXPECT_EQ(response.body, R"({"version":"0.1.0","registration_enabled":"1"})");
}

// Over HTTP, as the route table serves it: the answer soon on the I/O thread while the
// cache holds the switch, and while the cache is down the same bytes the handler gives,
// from the table; and the I/O thread's connection comes back with the cache.
TEST_F(ServerInfoTest, OverHttpAnOutageAnswersFromTheTableAndTheCacheComesBack) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  const store::CacheOptions redisOptions = redis.options();  // one prefix for both clients
  auto blocking = store::Cache::connect(redisOptions);
  ASSERT_TRUE(blocking.ok());
  store::Cache& privateCache = **blocking;
  store::AsyncCache soon(redisOptions, 1);
  http::Router router(
      {{"GET", "/serverinfo",
        [&](const http::Request&) { return getServerInfo(privateCache, database.db()); }, nullptr,
        [&soon](const http::Request&, EventLoop& loop,
                std::function<void(std::optional<http::Response>)> done) {
          cachedServerInfoSoon(soon, loop, std::move(done));
        }}},
      {});
  http::ServerOptions options;
  options.port = "0";
  options.ioThreads = 1;
  http::Server server(options,
                      [&router](http::Request& request) { return router.dispatch(request); });
  ASSERT_TRUE(server.start().ok());
  auto body = [&] {
    return testing::httpRequest(server.boundPort(), "GET", "/api/v1/serverinfo").body;
  };

  ASSERT_TRUE(privateCache.setRedisVal("REGISTRATION_ENABLED", "cached").ok());
  EXPECT_EQ(body(), R"({"version":"0.1.0","registration_enabled":"cached"})");

  redis.stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body(), R"({"version":"0.1.0","registration_enabled":"1"})") << i;
  }

  // From here on the table has no answer (and writes none back to the cache): only the
  // cache can say "again".
  ASSERT_TRUE(
      database.db().query("DELETE FROM `config` WHERE `key` = 'REGISTRATION_ENABLED'").ok());
  ASSERT_TRUE(redis.start());
  // Straight to the server: the blocking client may still be in its pause after the outage.
  redisContext* raw = redisConnect("127.0.0.1", redis.port());
  ASSERT_TRUE(raw != nullptr && raw->err == 0);
  std::string key = redisOptions.prefix + "REGISTRATION_ENABLED";
  freeReplyObject(redisCommand(raw, "SET %b again", key.data(), key.size()));
  redisFree(raw);
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.find("again") == std::string::npos; ++attempt) {
    answer = body();
    if (answer.find("again") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, R"({"version":"0.1.0","registration_enabled":"again"})");
  server.stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tunelark::reads
