// The Redis cache client of the process: a small pool of hiredis connections. Safe for
// concurrent use. Every key given to its operations is stored as the configured prefix
// followed directly by the key.
//
// After start a Redis outage never fails a caller: reads give a miss, writes are dropped
// (setRedisVal reports them), and a broken connection is reconnected on a later use, so the
// cache comes back by itself when the server does.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::store {

struct CacheOptions {
  std::string host;
  std::string port;
  std::string password;  // empty: no AUTH
  int database = 0;
  std::string prefix;
  size_t maxConnections = 16;
  std::chrono::milliseconds connectTimeout{500};
  std::chrono::milliseconds commandTimeout{1000};
};

class Cache {
 public:
  // Creates the client and probes it: SET "testSetKey" "value" (no prefix, no expiry), then
  // DEL of that key. Returns the cache's error text when the probe fails.
  static Result<std::unique_ptr<Cache>> connect(const CacheOptions& options);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // SET with a lifetime of 24 hours. Returns the cache's error.
  Status setRedisVal(std::string_view key, std::string_view value);
  // SET with the lifetime in whole seconds; zero or less stores without expiry. Outcome dropped.
  void setRedisValTtl(std::string_view key, std::string_view value, std::chrono::seconds ttl);
  // The value, or the empty text for an absent key or any failure (failures are logged as
  // "Failed to fetch redis key (<key>) Error: <error>").
  std::string getRedisVal(std::string_view key);
  // True when EXISTS answers exactly 1; false on failure, with the same log line.
  bool getRedisKeyExists(std::string_view key);

  enum class Claim { kTaken, kHeld, kFailed };
  // SET NX with the lifetime in whole seconds (at least one): kTaken when this call created
  // the key, kHeld when it existed already, kFailed when the cache could not answer (logged
  // as for a failed read). Never sent twice: a resend after a lost answer would find the key
  // the first send made and report it as held.
  Claim claimRedisKey(std::string_view key, std::string_view value, std::chrono::seconds ttl);
  // DEL; the outcome is dropped.
  void deleteRedisKey(std::string_view key);

  // PING; the cache's error when it does not answer.
  Status ping();

  void close();

 private:
  struct Pool;
  explicit Cache(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace tunelark::store
