#include "http/rate_limiter.h"

#include <algorithm>

namespace tunelark::http {

TokenBucket::TokenBucket(double rate, int burst, MonotonicTime created)
    : rate_(rate), burst_(burst), tokens_(burst), last_(created) {}

bool TokenBucket::allow(MonotonicTime now) {
  MutexLock lock(mutex_);
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

namespace {
constexpr auto kSweepInterval = std::chrono::seconds(10);
}  // namespace

bool TokenBucket::fullAt(MonotonicTime now) {
  MutexLock lock(mutex_);
  std::chrono::duration<double> elapsed =
      now > last_ ? now - last_ : MonotonicTime::duration::zero();
  return tokens_ + elapsed.count() * rate_ >= burst_;
}

TokenBucket::Allowance TokenBucket::allowanceAt(MonotonicTime now) {
  MutexLock lock(mutex_);
  std::chrono::duration<double> elapsed =
      now > last_ ? now - last_ : MonotonicTime::duration::zero();
  double tokens = std::min(burst_, tokens_ + elapsed.count() * rate_);
  Allowance allowance;
  allowance.remaining = static_cast<int>(tokens);
  allowance.limit = static_cast<int>(burst_);
  allowance.untilFull = std::chrono::duration<double>(rate_ > 0 ? (burst_ - tokens) / rate_ : 0);
  return allowance;
}

std::shared_ptr<TokenBucket> IPRateLimiter::GetLimiter(const std::string& ip) {
  const MonotonicTime now = clock_();
  MutexLock lock(mu_);
  if (now - lastSweep_ >= kSweepInterval) sweepLocked(now);
  // Looked up and created under one lock, so two first requests of a key share one bucket.
  auto [found, inserted] = ips_.try_emplace(ip);
  if (inserted) found->second = std::make_shared<TokenBucket>(r_, b_, now);
  return found->second;
}

void IPRateLimiter::sweepLocked(MonotonicTime now) {
  lastSweep_ = now;
  std::erase_if(ips_, [now](auto& entry) {
    return entry.second.use_count() == 1 && entry.second->fullAt(now);
  });
}

std::shared_ptr<TokenBucket> IPRateLimiter::AddIP(const std::string& ip) {
  auto bucket = std::make_shared<TokenBucket>(r_, b_, clock_());
  MutexLock lock(mu_);
  ips_[ip] = bucket;
  return bucket;
}

size_t IPRateLimiter::size() const {
  MutexLock lock(mu_);
  return ips_.size();
}

}  // namespace tunelark::http
