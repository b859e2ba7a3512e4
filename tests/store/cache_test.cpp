/*
 * Runs the blocking `Cache` against a real Redis server and looks at the outcome through a second,
 * plain connection, so that a value, a lifetime or a prefix is judged by what the server holds.
 * The fixture tests use the server named by the test options, and their tear-down deletes what
 * lies under their key prefix. The two outage tests start a server of their own, since they stop
 * it and kill its connections, and are skipped where `redis-server` is not installed. Expected
 * replies are compared as text, in the form `describe` gives them.
 */
#include "store/cache.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/private_redis.h"
#include "support/test_database.h"

namespace tunelark::store {
namespace {

using namespace std::chrono_literals;

// A plain connection for looking at what the cache wrote.
class RawRedis {
 public:
  // A failed connect does not throw: the context keeps the error and `ok()` tells. The reply to
  // AUTH is dropped unread, so a refused password shows only in the next command's reply.
  RawRedis(const std::string& host, int port, const std::string& password = "") {
    context_ = redisConnect(host.c_str(), port);
    if (context_ != nullptr && context_->err == 0 && !password.empty()) {
      freeReplyObject(redisCommand(context_, "AUTH %s", password.c_str()));
    }
  }
  ~RawRedis() {
    if (context_ != nullptr) redisFree(context_);
  }
  bool ok() const { return context_ != nullptr && context_->err == 0; }

  // The reply as text: a string, an integer in decimal, "(nil)", or "ERR:" and the error.
  std::string run(std::initializer_list<std::string> args) {
    // These arrays only borrow the bytes of `args`, which live until the call to `run` is over.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // Each argument goes out with its own length, so spaces, line breaks and NUL bytes stay inside
    // it. A lost connection gives a null reply, which `describe` turns into "ERR:" text.
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    return describe(reply);
  }
  void deleteMatching(const std::string& pattern) {
    auto* keys = static_cast<redisReply*>(redisCommand(context_, "KEYS %s", pattern.c_str()));
    if (keys == nullptr) return;
    // The type test stands in the loop condition because only an array has elements to walk; an
    // error reply deletes nothing and is still freed below.
    for (size_t i = 0; keys->type == REDIS_REPLY_ARRAY && i < keys->elements; ++i) {
      run({"DEL", std::string(keys->element[i]->str, keys->element[i]->len)});
    }
    freeReplyObject(keys);
  }
  // Takes the next reply without sending a command, blocking until one arrives. This is how the
  // stream that follows MONITOR is read.
  std::string next() {
    void* reply = nullptr;
    if (redisGetReply(context_, &reply) != REDIS_OK) return "ERR:" + std::string(context_->errstr);
    return describe(static_cast<redisReply*>(reply));
  }

 private:
  // Takes ownership of the reply and frees it, so callers must not touch it afterwards. A null
  // reply means the connection failed, and the reason is then in the context.
  std::string describe(redisReply* reply) {
    if (reply == nullptr) return "ERR:" + std::string(context_->errstr);
    std::string text;
    switch (reply->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        text.assign(reply->str, reply->len);
        break;
      case REDIS_REPLY_INTEGER:
        text = std::to_string(reply->integer);
        break;
      case REDIS_REPLY_NIL:
        text = "(nil)";
        break;
      case REDIS_REPLY_ERROR:
        text = "ERR:" + std::string(reply->str, reply->len);
        break;
      default:
        text = "?";
    }
    freeReplyObject(reply);
    return text;
  }
  redisContext* context_ = nullptr;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `raw_` below selects no database, so it looks into number 0; `rawGet` finds the cache's keys
    // only while the options name that one too.
    options_ = testing::testCacheOptions();
    auto cache = Cache::connect(options_);
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    cache_ = std::move(cache).value();
    raw_ = std::make_unique<RawRedis>(options_.host, std::stoi(options_.port));
    ASSERT_TRUE(raw_->ok());
  }

  // Keys without expiry would otherwise stay behind on the shared server. The prefix holds
  // only letters, digits, "_" and ":", so it is safe as a KEYS pattern.
  void TearDown() override {
    // Tear-down also runs after a failed assertion in `SetUp`, when `raw_` may still be null.
    if (raw_ && raw_->ok()) raw_->deleteMatching(options_.prefix + "*");
  }

  std::string rawGet(const std::string& key) { return raw_->run({"GET", options_.prefix + key}); }
  // In seconds; Redis answers -1 for a key without expiry and -2 for a key that does not exist.
  std::string rawTtl(const std::string& key) { return raw_->run({"TTL", options_.prefix + key}); }

  CacheOptions options_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<RawRedis> raw_;
};

TEST_F(CacheTest, KeysCarryThePrefixAndExpireAsAsked) {
  ASSERT_TRUE(cache_->setRedisVal("user_token:abc", "uuid-1").ok());
  EXPECT_EQ(rawGet("user_token:abc"), "uuid-1");
  // The bare key must be absent: the cache adds the prefix on writing as well as on reading.
  EXPECT_EQ(raw_->run({"EXISTS", "user_token:abc"}), "0");
  EXPECT_EQ(cache_->getRedisVal("user_token:abc"), "uuid-1");
  EXPECT_TRUE(cache_->getRedisKeyExists("user_token:abc"));
  // A write that names no lifetime gets one day, 86,400 seconds. The lower bound leaves 400
  // seconds for a slow run.
  int ttl = std::stoi(rawTtl("user_token:abc"));
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, 86400);

  // Zero and negative lifetimes mean no expiry here, although Redis itself refuses an expiry of 0
  // in SET.
  cache_->setRedisValTtl("forever", "1", 0s);
  EXPECT_EQ(rawTtl("forever"), "-1");
  cache_->setRedisValTtl("negative", "1", -5s);
  EXPECT_EQ(rawTtl("negative"), "-1");
  cache_->setRedisValTtl("short", "1", 225s);
  ttl = std::stoi(rawTtl("short"));
  EXPECT_GT(ttl, 200);
  EXPECT_LE(ttl, 225);
  // A later write replaces value and lifetime.
  cache_->setRedisValTtl("short", "2", 0s);
  EXPECT_EQ(rawTtl("short"), "-1");
  EXPECT_EQ(cache_->getRedisVal("short"), "2");
}

TEST_F(CacheTest, AbsentAndEmptyValuesReadAsEmptyWithoutALogLine) {
  ::testing::internal::CaptureStderr();
  // A read gives "" for an absent key and for a stored empty value alike. Neither is a failure, so
  // nothing may reach stderr.
  EXPECT_EQ(cache_->getRedisVal("never-written"), "");
  EXPECT_FALSE(cache_->getRedisKeyExists("never-written"));
  ASSERT_TRUE(cache_->setRedisVal("empty", "").ok());
  EXPECT_EQ(cache_->getRedisVal("empty"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CacheTest, KeysAndValuesAreBinarySafe) {
  // Pasted into a command line as it stands, this key would end the command at the line break and
  // run a second one that sets `injected`.
  const std::string key = "key with spaces\r\nSET injected 1";
  // The explicit length keeps all five bytes; without it the string would stop at the NUL and hold
  // only "v".
  const std::string value("v\0\r\n\xff", 5);
  ASSERT_TRUE(cache_->setRedisVal(key, value).ok());
  EXPECT_EQ(cache_->getRedisVal(key), value);
  EXPECT_EQ(raw_->run({"EXISTS", "injected"}), "0");
}

TEST_F(CacheTest, UsesTheConfiguredDatabaseNumber) {
  CacheOptions options = options_;
  options.database = 3;
  auto cache = Cache::connect(options);
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  ASSERT_TRUE((*cache)->setRedisVal("numbered", "3").ok());
  // `raw_` is still on database 0, so "(nil)" shows that the write went elsewhere.
  EXPECT_EQ(rawGet("numbered"), "(nil)");
  // The selection lasts as long as the connection, so each later use of `raw_`, tear-down
  // included, works on database 3.
  raw_->run({"SELECT", "3"});
  EXPECT_EQ(rawGet("numbered"), "3");
  raw_->run({"DEL", options_.prefix + "numbered"});
}

TEST_F(CacheTest, PendingWritesLandInOrderWithTheirLifetimes) {
  struct Case {
    std::string key;
    std::string value;
    std::chrono::seconds ttl;
    std::string expectedTtl;  // "-1": no expiry
  };
  // The length 10 in the second case takes in the literal's closing NUL, so that value ends in a
  // zero byte. TTL rounds to the nearest second, which is why an exact "60" can be expected right
  // after the write.
  const Case cases[] = {
      {"claim:a", "claimed:row-1", 60s, "60"},
      {"claim:b", std::string("bin\0ary\r\n", 10), 0s, "-1"},
      {"claim:c", "", -3s, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Cache::PendingWrite pending = cache_->sendRedisValTtl(c.key, c.value, c.ttl);
    EXPECT_TRUE(pending.finish().ok());
    // Finishing twice is allowed, and the second call must report success again.
    EXPECT_TRUE(pending.finish().ok());
    EXPECT_EQ(rawGet(c.key), c.value);
    EXPECT_EQ(rawTtl(c.key), c.expectedTtl);
  }
  // Ones never finished by hand are read when they go; a later write wins.
  {
    Cache::PendingWrite first = cache_->sendRedisValTtl("claim:d", "first", 60s);
    // Assigning over `first` gives up the write it held, and the closing brace gives up this one,
    // so both ways of leaving a write unfinished come before "third".
    first = cache_->sendRedisValTtl("claim:d", "second", 60s);
  }
  cache_->setRedisValTtl("claim:d", "third", 60s);
  EXPECT_EQ(rawGet("claim:d"), "third");
  // A default-made `PendingWrite` stands for no write at all and finishes as a success.
  EXPECT_TRUE(Cache::PendingWrite().finish().ok());
}

TEST(CacheServerTest, PendingWriteSurvivesAStaleConnectionAndReportsAnOutage) {
  if (std::system("command -v redis-server > /dev/null") != 0) {
    GTEST_SKIP() << "redis-server is not installed";
  }
  testing::PrivateRedis server;
  ASSERT_TRUE(server.start());
  auto connected = Cache::connect(server.options());
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  Cache& cache = **connected;
  // CLIENT KILL spares the connection that sends it and answers with the number killed. A "0"
  // below would mean that the cache had no pooled connection to go stale.
  RawRedis raw("127.0.0.1", server.port());

  // The pooled connection is killed by the server: the write goes again on a new one.
  EXPECT_NE(raw.run({"CLIENT", "KILL", "TYPE", "normal"}), "0");
  auto again = cache.sendRedisValTtl("k", "v", 60s).finish();
  EXPECT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(cache.getRedisVal("k"), "v");

  server.stop();
  ::testing::internal::CaptureStderr();
  // Asked twice, so that an outage is reported on the write that first meets it and again on the
  // one after that failure.
  EXPECT_FALSE(cache.sendRedisValTtl("k", "w", 60s).finish().ok());
  EXPECT_FALSE(cache.sendRedisValTtl("k", "w", 60s).finish().ok());
  ::testing::internal::GetCapturedStderr();
}

TEST(CacheServerTest, ProbesWithoutPrefixAndSurvivesAnOutage) {
  if (std::system("command -v redis-server > /dev/null") != 0) {
    GTEST_SKIP() << "redis-server is not installed";
  }
  testing::PrivateRedis server("secret-pass");
  ASSERT_TRUE(server.start());

  // A wrong password must already fail `connect`, with the server's own error text in the message.
  CacheOptions wrong = server.options();
  wrong.password = "wrong";
  auto refused = Cache::connect(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("WRONGPASS"), std::string::npos)
      << refused.error().message;

  // Has to be watching before `connect` runs, since the probe commands are sent during that call.
  RawRedis monitor("127.0.0.1", server.port(), "secret-pass");
  ASSERT_EQ(monitor.run({"MONITOR"}), "OK");
  CacheOptions options = server.options();
  options.prefix = "abc";
  auto connected = Cache::connect(options);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  Cache& cache = **connected;
  // Collects commands up to the probe's DEL, the last one checked here.
  std::string seen;
  while (seen.find("\"DEL\"") == std::string::npos) seen += monitor.next() + "\n";
  // The quote right before `testSetKey` rules out the prefix "abc", and the line end right after
  // "value" rules out an expiry argument.
  EXPECT_NE(seen.find("\"SET\" \"testSetKey\" \"value\"\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"DEL\" \"testSetKey\"\n"), std::string::npos) << seen;

  ASSERT_TRUE(cache.setRedisVal("user_token:t", "u").ok());
  RawRedis raw("127.0.0.1", server.port(), "secret-pass");
  // Prefix and key are joined with nothing in between: "abc" and "user_token:t" give
  // "abcuser_token:t".
  EXPECT_EQ(raw.run({"GET", "abcuser_token:t"}), "u");

  // A pooled connection closed by the server is replaced without the caller noticing.
  EXPECT_NE(raw.run({"CLIENT", "KILL", "TYPE", "normal"}), "0");
  EXPECT_EQ(cache.getRedisVal("user_token:t"), "u");

  server.stop();
  ::testing::internal::CaptureStderr();
  // During an outage a read looks like an absent key, "" or false; only the write hands its
  // failure to the caller.
  EXPECT_EQ(cache.getRedisVal("user_token:t"), "");
  EXPECT_FALSE(cache.getRedisKeyExists("user_token:t"));
  EXPECT_FALSE(cache.setRedisVal("during", "outage").ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  // The token part of the key is a credential and stays out of the log.
  EXPECT_NE(log.find("Failed to fetch redis key (user_token:<redacted>) Error: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("user_token:t"), std::string::npos) << log;

  ASSERT_TRUE(server.start());
  bool recovered = false;
  // The same `Cache` must recover by itself. Up to 100 tries with pauses of 50 ms allow about five
  // seconds, plus the time the tries take.
  for (int i = 0; i < 100 && !recovered; ++i) {
    recovered = cache.setRedisVal("after", "outage").ok();
    if (!recovered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(recovered);
  EXPECT_EQ(cache.getRedisVal("after"), "outage");
  EXPECT_TRUE(cache.getRedisKeyExists("after"));
}

}  // namespace
}  // namespace tunelark::store
