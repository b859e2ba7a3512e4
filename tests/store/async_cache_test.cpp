#include "store/async_cache.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/io_loop.h"
#include "support/private_redis.h"
#include "support/test_database.h"

namespace tunelark::store {
namespace {

using namespace std::chrono_literals;

// What a read gave, once it has given it.
using Answer = std::shared_future<std::string>;

Answer startRead(http::LoopThread& thread, AsyncCache& cache, const std::string& key) {
  auto promise = std::make_shared<std::promise<std::string>>();
  Answer answer = promise->get_future().share();
  thread.run([&cache, key, promise](EventLoop& loop) {
    cache.getRedisVal(loop, key, [promise](std::string value) { promise->set_value(value); });
  });
  return answer;
}

// Waits for the read with a bound far above any time-out of the cache, so that a read that is
// never answered fails the test instead of hanging it.
std::string await(const Answer& answer) {
  if (answer.wait_for(60s) != std::future_status::ready) return "<never answered>";
  return answer.get();
}

void set(const CacheOptions& options, const std::string& key, const std::string& value) {
  redisContext* raw = redisConnect(options.host.c_str(), std::stoi(options.port));
  ASSERT_TRUE(raw != nullptr && raw->err == 0);
  if (!options.password.empty()) {
    freeReplyObject(redisCommand(raw, "AUTH %s", options.password.c_str()));
  }
  std::string full = options.prefix + key;
  freeReplyObject(
      redisCommand(raw, "SET %b %b", full.data(), full.size(), value.data(), value.size()));
  redisFree(raw);
}

bool haveRedisServer() { return std::system("command -v redis-server > /dev/null") == 0; }

// How many GET commands the server has run since it started.
long getCalls(const CacheOptions& options) {
  redisContext* raw = redisConnect(options.host.c_str(), std::stoi(options.port));
  if (raw == nullptr || raw->err != 0) return -1;
  if (!options.password.empty()) {
    freeReplyObject(redisCommand(raw, "AUTH %s", options.password.c_str()));
  }
  auto* reply = static_cast<redisReply*>(redisCommand(raw, "INFO commandstats"));
  long calls = 0;
  if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
    std::string text(reply->str, reply->len);
    auto at = text.find("cmdstat_get:calls=");
    if (at != std::string::npos) calls = std::stol(text.substr(at + 18));
  }
  freeReplyObject(reply);
  redisFree(raw);
  return calls;
}

// Reads of every key in `keys` asked in one go on the loop, so that they wait unsent
// together; their answers in the same order.
std::vector<std::string> readTogether(http::LoopThread& thread, AsyncCache& cache,
                                      const std::vector<std::string>& keys) {
  std::vector<std::promise<std::string>> promises(keys.size());
  thread.run([&](EventLoop& loop) {
    for (size_t i = 0; i < keys.size(); ++i) {
      cache.getRedisVal(loop, keys[i],
                        [&promises, i](std::string value) { promises[i].set_value(value); });
    }
  });
  std::vector<std::string> answers;
  for (auto& promise : promises) answers.push_back(await(promise.get_future().share()));
  return answers;
}

TEST(AsyncCacheTest, ReadsValuesAsTheBlockingCacheDoes) {
  CacheOptions options = testing::testCacheOptions();
  set(options, "present", "value");
  set(options, "binary", std::string("a\0b\r\n", 5));
  set(options, "user_token:secret", "u");
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {"present", "value"},
      {"binary", std::string("a\0b\r\n", 5)},
      {"user_token:secret", "u"},
      {"absent", ""},
  };
  AsyncCache cache(options, 1);
  {
    http::LoopThread thread;
    for (const auto& c : cases)
      EXPECT_EQ(await(startRead(thread, cache, c.key)), c.expected) << c.key;
  }
}

// Many requests waiting on one I/O thread: their reads share the loop's one connection and
// every one of them gets its own value back.
TEST(AsyncCacheTest, ManyReadsInFlightOnOneLoopEachGetTheirValue) {
  CacheOptions options = testing::testCacheOptions();
  constexpr int kReads = 2000;
  for (int i = 0; i < kReads; i += 97) set(options, "k" + std::to_string(i), std::to_string(i));
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  std::vector<std::promise<std::string>> promises(kReads);
  thread.run([&](EventLoop& loop) {
    for (int i = 0; i < kReads; ++i) {
      cache.getRedisVal(loop, "k" + std::to_string(i),
                        [&promises, i](std::string value) { promises[i].set_value(value); });
    }
  });
  for (int i = 0; i < kReads; ++i) {
    Answer answer = promises[i].get_future().share();
    EXPECT_EQ(await(answer), i % 97 == 0 ? std::to_string(i) : "") << i;
  }
}

TEST(AsyncCacheTest, AnOutageReadsAsEmptyAndTheConnectionComesBack) {
  if (!haveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  testing::PrivateRedis server("secret-pass");
  ASSERT_TRUE(server.start());
  CacheOptions options = server.options();
  set(options, "switch", "on");
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  EXPECT_EQ(await(startRead(thread, cache, "switch")), "on");

  server.stop();
  EXPECT_EQ(await(startRead(thread, cache, "switch")), "");
  EXPECT_EQ(await(startRead(thread, cache, "switch")), "");

  ASSERT_TRUE(server.start());
  set(options, "switch", "back");
  std::string value;
  for (int attempt = 0; attempt < 200 && value != "back"; ++attempt) {
    value = await(startRead(thread, cache, "switch"));
    if (value != "back") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(value, "back");
}

// A server's idle time-out or restart closes a connection that worked: the next read
// connects afresh instead of failing through the pause that follows a failure.
TEST(AsyncCacheTest, AWorkingConnectionClosedWhileIdleIsReplacedOnTheNextRead) {
  if (!haveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  testing::PrivateRedis server;
  ASSERT_TRUE(server.start());
  CacheOptions options = server.options();
  set(options, "idle", "kept");
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  EXPECT_EQ(await(startRead(thread, cache, "idle")), "kept");
  redisContext* killer = redisConnect(options.host.c_str(), std::stoi(options.port));
  ASSERT_TRUE(killer != nullptr && killer->err == 0);
  // Every other normal client: the loop's connection.
  freeReplyObject(redisCommand(killer, "CLIENT KILL TYPE normal SKIPME yes"));
  redisFree(killer);
  // Lets the loop see the close before the next read goes out.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    thread.run([](EventLoop&) {});
  }
  EXPECT_EQ(await(startRead(thread, cache, "idle")), "kept");
}

// A peer that takes connections and never answers (a paused server looks the same).
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AsyncCacheTest, ASilentServerFailsTheReadAfterTheTimeoutWithoutHoldingTheLoop) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  CacheOptions options = testing::testCacheOptions();
  options.port = std::to_string(silent.port());
  options.commandTimeout = 1500ms;
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  Answer waiting = startRead(thread, cache, "switch");
  // The loop keeps running other work while the read waits.
  bool ran = false;
  thread.run([&ran](EventLoop&) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(await(waiting), "");
}

TEST(AsyncCacheTest, ABusyServerFailsTheReadThenAnswersAgain) {
  if (!haveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  testing::PrivateRedis server;
  ASSERT_TRUE(server.start());
  CacheOptions options = server.options();
  options.commandTimeout = 300ms;
  set(options, "switch", "on");
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  EXPECT_EQ(await(startRead(thread, cache, "switch")), "on");

  // The server holds every client's commands for two seconds, as a stalled server would.
  redisContext* pauser = redisConnect(options.host.c_str(), server.port());
  ASSERT_TRUE(pauser != nullptr && pauser->err == 0);
  auto* paused = static_cast<redisReply*>(redisCommand(pauser, "CLIENT PAUSE 2000 ALL"));
  ASSERT_TRUE(paused != nullptr && paused->type == REDIS_REPLY_STATUS);
  freeReplyObject(paused);
  redisFree(pauser);
  EXPECT_EQ(await(startRead(thread, cache, "switch")), "");

  std::string value;
  for (int attempt = 0; attempt < 200 && value != "on"; ++attempt) {
    value = await(startRead(thread, cache, "switch"));
    if (value != "on") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(value, "on");
}

// Reads of one key waiting unsent on a loop go out as one GET, and its answer completes every
// one of them; keys that differ in any byte (past a NUL, by case) are read apart.
TEST(AsyncCacheTest, ReadsOfOneKeyWaitingTogetherShareOneGet) {
  if (!haveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  testing::PrivateRedis server("pass");
  ASSERT_TRUE(server.start());
  CacheOptions options = server.options();
  const std::string nulB("k\0b", 3), nulC("k\0c", 3), upperB("K\0b", 3);
  set(options, "same", "one value");
  set(options, nulB, "after NUL b");
  set(options, nulC, "after NUL c");
  set(options, upperB, "upper case");
  set(options, "k", "short");
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> expected;
    long gets;
  } cases[] = {
      {std::vector<std::string>(200, "same"), std::vector<std::string>(200, "one value"), 1},
      {{nulB, nulC, upperB, "k", nulB, "k", nulC, upperB},
       {"after NUL b", "after NUL c", "upper case", "short", "after NUL b", "short", "after NUL c",
        "upper case"},
       4},
      {{"absent", "same", "absent"}, {"", "one value", ""}, 2},
  };
  // Another prefix is another connection: the same key there is another value.
  CacheOptions other = options;
  other.prefix += "other:";
  set(other, "same", "other value");
  AsyncCache cache(options, 1);
  AsyncCache otherCache(other, 1);
  http::LoopThread thread;
  EXPECT_EQ(await(startRead(thread, cache, "same")), "one value");  // connected and set up
  for (const auto& c : cases) {
    long before = getCalls(options);
    EXPECT_EQ(readTogether(thread, cache, c.keys), c.expected) << c.keys.size();
    EXPECT_EQ(getCalls(options) - before, c.gets) << c.keys.size();
  }

  std::promise<std::string> mine, theirs;
  thread.run([&](EventLoop& loop) {
    cache.getRedisVal(loop, "same", [&mine](std::string value) { mine.set_value(value); });
    otherCache.getRedisVal(loop, "same", [&theirs](std::string value) { theirs.set_value(value); });
  });
  EXPECT_EQ(await(mine.get_future().share()), "one value");
  EXPECT_EQ(await(theirs.get_future().share()), "other value");
}

// A read asked after a write finished sees the write, also when it shares a GET with a read
// asked before the write.
TEST(AsyncCacheTest, AReadAfterAWriteSeesTheWriteWhenItSharesAGet) {
  CacheOptions options = testing::testCacheOptions();
  set(options, "shared-write", "old");
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  EXPECT_EQ(await(startRead(thread, cache, "shared-write")), "old");
  std::promise<std::string> before, after;
  thread.run([&](EventLoop& loop) {
    cache.getRedisVal(loop, "shared-write",
                      [&before](std::string value) { before.set_value(value); });
    set(options, "shared-write", "new");
    cache.getRedisVal(loop, "shared-write",
                      [&after](std::string value) { after.set_value(value); });
  });
  std::string first = await(before.get_future().share());
  EXPECT_TRUE(first == "old" || first == "new") << first;
  EXPECT_EQ(await(after.get_future().share()), "new");
}

// A connection that fails with reads of one key waiting on it answers each of them once,
// empty, as it would answer reads of their own.
TEST(AsyncCacheTest, ALostConnectionAnswersEveryWaiterOfASharedGetOnce) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  CacheOptions options = testing::testCacheOptions();
  options.port = std::to_string(silent.port());
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool endLoop;
  } cases[] = {{"timed out", 300ms, false}, {"loop ended", 60s, true}};
  for (const auto& c : cases) {
    options.commandTimeout = c.timeout;
    AsyncCache cache(options, 1);
    constexpr int kReads = 300;
    std::vector<int> answered(kReads, 0);
    std::vector<std::string> values(kReads, "<never answered>");
    std::promise<void> all;
    int remaining = kReads;
    {
      http::LoopThread thread;
      thread.run([&](EventLoop& loop) {
        for (int i = 0; i < kReads; ++i) {
          cache.getRedisVal(loop, i % 3 == 0 ? "other" : "shared", [&, i](std::string value) {
            ++answered[i];
            values[i] = value;
            if (--remaining == 0) all.set_value();
          });
        }
      });
      if (!c.endLoop) {
        ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready) << c.name;
        thread.run([](EventLoop&) {});
      }
    }
    for (int i = 0; i < kReads; ++i) {
      EXPECT_EQ(answered[i], 1) << c.name << " " << i;
      EXPECT_EQ(values[i], "") << c.name << " " << i;
    }
  }
}

// Reads still waiting when the loop ends are answered (empty) by the loop's end.
// Reads whose GETs are more than the socket takes at once: what is left goes out as the
// server reads, and every read gets its own value.
TEST(AsyncCacheTest, ReadsLargerThanTheSocketTakesAtOnceAreAllAnswered) {
  CacheOptions options = testing::testCacheOptions();
  // Forty megabytes of GETs take a while on a loaded machine: no read is to time out here.
  options.commandTimeout = 60s;
  constexpr int kReads = 40;
  std::vector<std::string> keys, expected;
  for (int i = 0; i < kReads; ++i) {
    // 1 MB keys: together far more than a loopback socket and its peer buffer.
    keys.push_back(std::string(1024 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i));
    expected.push_back(i % 3 == 0 ? "value " + std::to_string(i) : "");
    if (i % 3 == 0) set(options, keys.back(), expected.back());
  }
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  EXPECT_EQ(readTogether(thread, cache, keys), expected);
  // The connection goes on working afterwards, for small reads too.
  set(options, "after-large", "small");
  EXPECT_EQ(await(startRead(thread, cache, "after-large")), "small");
}

// Each read asked from the answer of the one before: reads started inside the loop's own
// callbacks go out as well as reads started from outside.
TEST(AsyncCacheTest, ReadsAskedFromAnAnswerAreAnswered) {
  CacheOptions options = testing::testCacheOptions();
  set(options, "chain", "link");
  AsyncCache cache(options, 1);
  http::LoopThread thread;
  constexpr int kLinks = 100;
  std::promise<int> done;
  auto answered = std::make_shared<int>(0);
  std::function<void(EventLoop&)> next = [&](EventLoop& loop) {
    cache.getRedisVal(loop, "chain", [&, answered](std::string value) {
      if (value == "link") ++*answered;
      if (*answered == kLinks || value != "link") {
        done.set_value(*answered);
        return;
      }
      next(loop);
    });
  };
  thread.run([&](EventLoop& loop) { next(loop); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), kLinks);
}

TEST(AsyncCacheTest, ReadsPendingAtTheLoopsEndAreAnsweredEmpty) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  CacheOptions options = testing::testCacheOptions();
  options.port = std::to_string(silent.port());
  options.commandTimeout = 60s;
  AsyncCache cache(options, 1);
  Answer waiting;
  {
    http::LoopThread thread;
    waiting = startRead(thread, cache, "switch");
  }
  EXPECT_EQ(await(waiting), "");
}

}  // namespace
}  // namespace tunelark::store
