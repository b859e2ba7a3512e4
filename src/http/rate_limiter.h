// Token-bucket rate limiting keyed by a request's rateLimitKey (http/client_share.h): the
// connection's remote address and port, or the forwarded client of a trusted proxy. A registry
// holds one bucket per key, created full on first sight; buckets refill continuously, by the
// registry's monotonic clock.
// Thread-safe: the registry's map is guarded by its mutex, each bucket by its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace tunelark::http {

class TokenBucket {
 public:
  // A full bucket at `created`.
  TokenBucket(double rate, int burst, MonotonicTime created);

  // Takes one token if at least one is there at `now`; false when the bucket is empty.
  bool allow(MonotonicTime now);

  // Whether the bucket has refilled completely by `now`, so that it behaves as a new one.
  bool fullAt(MonotonicTime now);

  // What a client is told of its allowance at `now`: the whole tokens left, the capacity,
  // and the time until the bucket is full again.
  struct Allowance {
    int remaining = 0;
    int limit = 0;
    std::chrono::duration<double> untilFull{0};
  };
  Allowance allowanceAt(MonotonicTime now);

 private:
  Mutex mutex_;
  const double rate_;
  const double burst_;
  double tokens_ GUARDED_BY(mutex_);
  MonotonicTime last_ GUARDED_BY(mutex_);
};

class IPRateLimiter {
 public:
  IPRateLimiter(double r, int b, MonotonicClock clock = systemMonotonicClock())
      : r_(r), b_(b), clock_(std::move(clock)), lastSweep_(clock_()) {}
  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;

  // The bucket of `ip` (the whole key, such as "address:port"), created full when missing. Every
  // so often, buckets that are full again and in no one's hands are dropped: a full bucket
  // and a new one behave the same, and every new connection brings a new key.
  std::shared_ptr<TokenBucket> GetLimiter(const std::string& ip);
  // Takes a token from the bucket of `ip`; false when it is empty.
  bool allow(const std::string& ip) { return GetLimiter(ip)->allow(now()); }
  MonotonicTime now() const { return clock_(); }
  // Stores a new full bucket under `ip`, replacing any bucket there, and returns it.
  std::shared_ptr<TokenBucket> AddIP(const std::string& ip);

  size_t size() const;

 private:
  void sweepLocked(MonotonicTime now) REQUIRES(mu_);

  const double r_;
  const int b_;
  const MonotonicClock clock_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>, std::less<>> ips_ GUARDED_BY(mu_);
  MonotonicTime lastSweep_ GUARDED_BY(mu_);
};

// The three registries shared by every route.
struct Limiters {
  IPRateLimiter heavy{0.25, 2};
  IPRateLimiter standard{5, 5};
  IPRateLimiter light{10, 10};
};

}  // namespace tunelark::http
