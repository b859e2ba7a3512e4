// A rate limiter whose buckets live in Redis, so that every instance behind one load balancer
// draws from the same bucket of a client: without it, a client that spreads its login or
// password-reset attempts over n instances gets n times the allowance. Buckets are keyed by
// the client's address (see client_share.h), not by its connection, since a client opens as
// many connections as it likes.
//
// The bucket is a GCRA cell (one time stamp per key, kept for no longer than the bucket
// takes to refill), taken and advanced by one script on Redis's own clock, so the instances'
// clocks need not agree. When Redis does not answer, the limiter falls back to a bucket of
// this process with the same rate and burst: it fails open to per-instance limiting, never
// closed, so a Redis outage does not lock everyone out.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/rate_limiter.h"
#include "http/router.h"
#include "store/cache.h"

namespace tunelark::accounts {

class SharedLimiter {
 public:
  // `name` separates the buckets of limiters that share a cache ("login", "reset").
  SharedLimiter(store::Cache& cache, std::string name, double rate, int burst);
  SharedLimiter(const SharedLimiter&) = delete;
  SharedLimiter& operator=(const SharedLimiter&) = delete;

  // Takes one token of `client`'s bucket: true when there was one.
  bool allow(const std::string& client);

 private:
  store::Cache& cache_;
  std::string name_;
  std::string intervalMicros_;
  std::string burst_;
  http::IPRateLimiter fallback_;
};

// Answers 429 "Too many requests" (as limitMiddleware does) when `client` of the request has
// no token left in `limiter`. The handler keeps the limiter alive.
http::Handler sharedLimitMiddleware(http::Handler next, std::shared_ptr<SharedLimiter> limiter,
                                    std::function<std::string(const http::Request&)> client);

}  // namespace tunelark::accounts
