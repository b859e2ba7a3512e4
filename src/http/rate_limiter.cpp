#include "http/rate_limiter.h"

#include <algorithm>

namespace tunelark::http {

TokenBucket::TokenBucket(double rate, int burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

bool TokenBucket::allow(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::shared_ptr<TokenBucket> IPRateLimiter::GetLimiter(const std::string& ip) {
  {
    std::lock_guard lock(mu_);
    auto found = ips_.find(ip);
    if (found != ips_.end()) return found->second;
  }
  return AddIP(ip);
}

std::shared_ptr<TokenBucket> IPRateLimiter::AddIP(const std::string& ip) {
  auto bucket = std::make_shared<TokenBucket>(r_, b_);
  std::lock_guard lock(mu_);
  ips_[ip] = bucket;
  return bucket;
}

size_t IPRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}

}  // namespace tunelark::http
