#include "accounts/shared_limiter.h"

#include <cmath>

#include "http/responses.h"

namespace tunelark::accounts {
namespace {

// KEYS[1]: the bucket; ARGV[1]: microseconds per token; ARGV[2]: the burst. The stored value
// is the theoretical arrival time: a request is allowed while that time lies less than
// burst - 1 intervals ahead of now. Redis's TIME is read inside the script; scripts are
// replicated by their effects, so the SET carries the value to replicas.
constexpr std::string_view kTakeScript = R"(
local interval = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000000 + tonumber(clock[2])
local tat = tonumber(redis.call('GET', KEYS[1]) or '0')
if tat < now then tat = now end
if tat - now > interval * (burst - 1) then return 0 end
tat = tat + interval
redis.call('SET', KEYS[1], string.format('%.0f', tat), 'PX', math.ceil((tat - now) / 1000) + 1)
return 1
)";

}  // namespace

SharedLimiter::SharedLimiter(store::Cache& cache, std::string name, double rate, int burst)
    : cache_(cache),
      name_(std::move(name)),
      intervalMicros_(std::to_string(static_cast<long long>(std::llround(1e6 / rate)))),
      burst_(std::to_string(burst)),
      fallback_(rate, burst) {}

bool SharedLimiter::allow(const std::string& client) {
  // The client key is bytes of an address; hex keeps the Redis key printable.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key = "limit:" + name_ + ":";
  for (unsigned char c : client) {
    key += kDigits[c >> 4];
    key += kDigits[c & 15];
  }
  auto taken = cache_.evalInteger(kTakeScript, key, intervalMicros_, burst_);
  if (taken.ok()) return *taken == 1;
  return fallback_.allow(client);
}

http::Handler sharedLimitMiddleware(http::Handler next, std::shared_ptr<SharedLimiter> limiter,
                                    std::function<std::string(const http::Request&)> client) {
  return [next = std::move(next), limiter = std::move(limiter),
          client = std::move(client)](const http::Request& request) {
    if (!limiter->allow(client(request))) {
      http::Response refused = http::throwOkMessage("Too many requests");
      refused.status = 429;
      return refused;
    }
    return next(request);
  };
}

}  // namespace tunelark::accounts
