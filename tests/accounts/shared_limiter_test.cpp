#include "accounts/shared_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/private_redis.h"
#include "support/test_database.h"

namespace tunelark::accounts {
namespace {

std::unique_ptr<store::Cache> connect(const store::CacheOptions& options) {
  auto cache = store::Cache::connect(options);
  EXPECT_TRUE(cache.ok()) << cache.error().message;
  return cache.ok() ? std::move(*cache) : nullptr;
}

// Two instances, each with its own cache client and limiter, on one Redis: a client that
// alternates between them draws from one bucket.
TEST(SharedLimiterTest, TwoInstancesShareOneBucketPerClient) {
  auto options = testing::testCacheOptions();
  auto first = connect(options);
  auto second = connect(options);
  ASSERT_TRUE(first && second);
  SharedLimiter a(*first, "login", 1.0 / 3600, 3);
  SharedLimiter b(*second, "login", 1.0 / 3600, 3);
  struct Step {
    SharedLimiter* limiter;
    std::string client;
    bool allowed;
  };
  const std::string alice("\x7f\0\0\x01", 4);
  const std::string bob("\x0a\x00\xff\xfe", 4);
  const Step steps[] = {
      {&a, alice, true},  {&b, alice, true},  {&a, alice, true},
      {&b, alice, false}, {&a, alice, false}, {&b, bob, true},
      {&a, bob, true},    {&a, bob, true},    {&b, bob, false},
  };
  int index = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(step.limiter->allow(step.client), step.allowed) << "step " << index;
    ++index;
  }
  SharedLimiter otherName(*first, "reset", 1.0 / 3600, 3);
  EXPECT_TRUE(otherName.allow(alice)) << "limiters of other names have buckets of their own";
}

// With Redis gone, each instance limits on its own (fails open to it, not closed), and the
// shared bucket is back when Redis is.
TEST(SharedLimiterTest, WithoutRedisEachInstanceLimitsOnItsOwn) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  auto cache = connect(redis.options());
  ASSERT_TRUE(cache);
  SharedLimiter limiter(*cache, "login", 1.0 / 3600, 2);
  const std::string client("\x7f\0\0\x01", 4);
  EXPECT_TRUE(limiter.allow(client));
  redis.stop();
  EXPECT_TRUE(limiter.allow(client));
  EXPECT_TRUE(limiter.allow(client));
  EXPECT_FALSE(limiter.allow(client));
  ASSERT_TRUE(redis.start());
  // The restarted server lost the bucket: a fresh one, once the client has reconnected.
  bool allowed = false;
  for (int i = 0; i < 100 && !allowed; ++i) {
    allowed = limiter.allow(client);
    if (!allowed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(allowed);
}

}  // namespace
}  // namespace tunelark::accounts
