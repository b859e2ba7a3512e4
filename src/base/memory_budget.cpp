#include "base/memory_budget.h"

#include <algorithm>
#include <utility>

namespace tunelark {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      key_(std::move(other.key_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    key_ = std::move(other.key_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { release(); }

MemoryBudget::Shortfall MemoryBudget::Reservation::growTo(std::uint64_t bytes) {
  if (budget_ == nullptr || bytes <= bytes_) return Shortfall::kNone;
  Shortfall shortfall = budget_->grow(key_, bytes - bytes_);
  if (shortfall == Shortfall::kNone) bytes_ = bytes;
  return shortfall;
}

void MemoryBudget::Reservation::release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->shrink(key_, bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(std::uint64_t total, std::uint64_t perKey)
    : total_(std::max<std::uint64_t>(1, total)),
      perKey_(std::clamp<std::uint64_t>(perKey, 1, std::max<std::uint64_t>(1, total))) {}

MemoryBudget::Shortfall MemoryBudget::grow(const std::string& key, std::uint64_t more) {
  MutexLock lock(mutex_);
  auto found = byKey_.find(key);
  std::uint64_t held = found == byKey_.end() ? 0 : found->second;
  // Written as subtractions: a growth of any size, however large, cannot wrap around.
  if (more > perKey_ - held) return Shortfall::kKey;
  if (more > total_ - reserved_) return Shortfall::kTotal;
  reserved_ += more;
  if (found == byKey_.end()) {
    byKey_.emplace(key, more);
  } else {
    found->second += more;
  }
  return Shortfall::kNone;
}

void MemoryBudget::shrink(const std::string& key, std::uint64_t less) {
  MutexLock lock(mutex_);
  reserved_ -= less;
  auto found = byKey_.find(key);
  if (found != byKey_.end() && (found->second -= less) == 0) byKey_.erase(found);
}

std::uint64_t MemoryBudget::reserved() {
  MutexLock lock(mutex_);
  return reserved_;
}

std::uint64_t MemoryBudget::reservedFor(std::string_view key) {
  MutexLock lock(mutex_);
  auto found = byKey_.find(key);
  return found == byKey_.end() ? 0 : found->second;
}

}  // namespace tunelark
