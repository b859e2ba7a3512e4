#include "reads/server_info.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tunelark::reads
