// Shared set-up of the ingestion tests: a fresh migrated database, the real cache under a
// private prefix, accounts created directly in the `users` table, the Jellyfin fixture body,
// and row counts.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <hiredis/hiredis.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::ingest {

class IngestTest : public ::testing::Test {
 public:
  static std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(TUNELARK_SOURCE_DIR) + "/tests/ingest/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The Jellyfin fixture with some members replaced.
  static std::string jellyfinBody(const boost::json::object& changes = {}) {
    auto body = boost::json::parse(readFixture("jellyfin-playback-start.json")).as_object();
    for (const auto& member : changes) body[member.key()] = member.value();
    return boost::json::serialize(body);
  }

 protected:
  void SetUp() override {
    auto connected = store::Cache::connect(cacheOptions_);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    cache_ = std::move(*connected);
  }

  store::Database& db() { return database_.db(); }
  store::Cache& cache() { return *cache_; }

  struct Account {
    std::string uuid;
    std::string token;
  };

  // An active account with a time-based UUID, as registration makes it.
  Account makeAccount(const std::string& username, const std::string& token) {
    auto inserted = db().query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
        "(UUID_TO_BIN(UUID(), true), ?, '', ?)",
        {username, token});
    EXPECT_TRUE(inserted.ok()) << (inserted.ok() ? "" : inserted.error().message);
    auto read = db().query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?",
                           {username});
    EXPECT_TRUE(read.ok() && read->rows.size() == 1);
    return Account{read.ok() && !read->rows.empty() ? read->rows[0].text(0) : "", token};
  }

  std::int64_t count(const std::string& table) {
    auto counted = store::getDbCount(db(), "SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_TRUE(counted.ok()) << table;
    return counted.ok() ? *counted : -1;
  }

  // The key's remaining lifetime in seconds as Redis reports it: -1 without expiry, -2 when
  // the key does not exist.
  long long ttl(const std::string& key) {
    redisContext* context = redisConnect(cacheOptions_.host.c_str(), std::stoi(cacheOptions_.port));
    if (context == nullptr || context->err) {
      ADD_FAILURE() << "cannot reach Redis";
      if (context != nullptr) redisFree(context);
      return -3;
    }
    std::string full = cacheOptions_.prefix + key;
    auto* reply =
        static_cast<redisReply*>(redisCommand(context, "TTL %b", full.data(), full.size()));
    long long value = reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -3;
    if (reply != nullptr) freeReplyObject(reply);
    redisFree(context);
    return value;
  }

  static http::Request post(const std::string& path, std::string body) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.target = path;
    request.body = std::move(body);
    request.remoteAddress = "127.0.0.1:40000";
    request.headers.add("Content-Type", "text/plain; charset=utf-8");
    return request;
  }

  // 192.0.2.7 in the stored 16-byte form.
  inline static const std::optional<std::string> kAddress =
      std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x07", 16);

 private:
  testing::TestDatabase database_;
  store::CacheOptions cacheOptions_ = testing::testCacheOptions();
  std::unique_ptr<store::Cache> cache_;
};

}  // namespace tunelark::ingest
