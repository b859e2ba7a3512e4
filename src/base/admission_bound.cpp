#include "base/admission_bound.h"

#include <algorithm>
#include <utility>

namespace tunelark {

AdmissionBound::Ticket::Ticket(AdmissionBound* bound, std::vector<std::string> keys)
    : bound_(bound), keys_(std::move(keys)) {}

AdmissionBound::Ticket::Ticket(Ticket&& other) noexcept
    : bound_(std::exchange(other.bound_, nullptr)), keys_(std::move(other.keys_)) {}

AdmissionBound::Ticket& AdmissionBound::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    bound_ = std::exchange(other.bound_, nullptr);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

AdmissionBound::Ticket::~Ticket() { release(); }

void AdmissionBound::Ticket::release() {
  if (bound_ != nullptr) std::exchange(bound_, nullptr)->release(keys_);
}

AdmissionBound::AdmissionBound(unsigned total, unsigned perKey)
    : total_(std::max(1u, total)), perKey_(std::clamp(perKey, 1u, std::max(1u, total))) {}

std::optional<AdmissionBound::Ticket> AdmissionBound::tryAdmit(
    std::initializer_list<std::string_view> keys) {
  std::vector<std::string> named;
  for (std::string_view key : keys) {
    if (key.empty() || std::find(named.begin(), named.end(), key) != named.end()) continue;
    named.emplace_back(key);
  }
  MutexLock lock(mutex_);
  if (inside_ >= total_) return std::nullopt;
  for (const std::string& key : named) {
    auto found = byKey_.find(key);
    if (found != byKey_.end() && found->second >= perKey_) return std::nullopt;
  }
  ++inside_;
  for (const std::string& key : named) ++byKey_[key];
  return Ticket(this, std::move(named));
}

void AdmissionBound::release(const std::vector<std::string>& keys) {
  MutexLock lock(mutex_);
  --inside_;
  for (const std::string& key : keys) {
    auto found = byKey_.find(key);
    if (found != byKey_.end() && --found->second == 0) byKey_.erase(found);
  }
}

unsigned AdmissionBound::inside() {
  MutexLock lock(mutex_);
  return inside_;
}

unsigned AdmissionBound::insideFor(std::string_view key) {
  MutexLock lock(mutex_);
  auto found = byKey_.find(key);
  return found == byKey_.end() ? 0 : found->second;
}

}  // namespace tunelark
