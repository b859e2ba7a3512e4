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

  // A write sent without waiting for its answer, so that the caller's next round trip (a
  // database commit) overlaps it. It holds one pooled connection until the answer is read.
  // Not safe for concurrent use; the Cache must outlive it.
  class PendingWrite {
   public:
    PendingWrite();
    PendingWrite(PendingWrite&&) noexcept;
    PendingWrite& operator=(PendingWrite&&) noexcept;
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;
    // Reads the answer if finish() was not called.
    ~PendingWrite();

    // Waits for the answer; the cache's error when the write failed, after one more try on a
    // new connection when the pooled one had gone stale, as setRedisValTtl does. Once the
    // answer is read any later command on the key is ordered after the write. Finishing
    // again, or a default-made write, succeeds at once.
    Status finish();

   private:
    friend class Cache;
    struct State;
    std::unique_ptr<State> state_;
  };
  // setRedisValTtl sent without waiting: the answer is read by the PendingWrite.
  PendingWrite sendRedisValTtl(std::string_view key, std::string_view value,
                               std::chrono::seconds ttl);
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
  // EVAL of `script` with the prefixed `key` as its one key and two arguments; the script's
  // integer answer, or the cache's error. Never sent twice, as for claimRedisKey.
  Result<std::int64_t> evalInteger(std::string_view script, std::string_view key,
                                   std::string_view first, std::string_view second);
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
