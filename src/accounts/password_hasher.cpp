#include "accounts/password_hasher.h"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/crypto.h"

namespace tunelark::accounts {
namespace {

// bcrypt reads the password as a C string and only its first 72 bytes. Cutting at 72 here
// keeps longer passwords from being copied and gives the documented truncation explicitly.
constexpr size_t kBcryptKeyBytes = 72;

Result<std::string> runCrypt(std::string_view password, const std::string& setting) {
  std::string key(password.substr(0, std::min(password.size(), kBcryptKeyBytes)));
  // crypt_data is about 32 KiB: too large for the stacks of handler threads to take lightly.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
  // libxcrypt signals failure with NULL or with a text starting with "*".
  if (out == nullptr || out[0] == '*') return Error{"crypt/bcrypt: hashing failed"};
  return std::string(out);
}

}  // namespace

PasswordHasher::PasswordHasher(int cost, unsigned concurrent, unsigned admitted)
    : cost_(cost), concurrent_(concurrent), admitted_(admitted) {}

PasswordHasher PasswordHasher::forHandlerPool(int cost, unsigned handlerThreads) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned admitted = std::max(1u, handlerThreads / 2);
  return PasswordHasher(cost, std::min(cores, admitted), admitted);
}

Status PasswordHasher::acquire() {
  std::unique_lock lock(mutex_);
  if (inside_ >= admitted_) return Error{"Too many requests", kHasherBusy};
  ++inside_;
  freed_.wait(lock, [this] { return hashing_ < concurrent_; });
  ++hashing_;
  return {};
}

unsigned PasswordHasher::admittedNow() {
  std::lock_guard lock(mutex_);
  return inside_;
}

void PasswordHasher::release() {
  {
    std::lock_guard lock(mutex_);
    --hashing_;
    --inside_;
  }
  freed_.notify_one();
}

class PasswordHasher::Slot {
 public:
  explicit Slot(PasswordHasher& hasher) : hasher_(hasher), status_(hasher.acquire()) {}
  ~Slot() {
    if (status_.ok()) hasher_.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const Status& status() const { return status_; }

 private:
  PasswordHasher& hasher_;
  Status status_;
};

Result<std::string> PasswordHasher::hashPassword(std::string_view password) {
  std::string salt(CRYPT_GENSALT_OUTPUT_SIZE, '\0');
  std::string random = platform::randomBytes(16);
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost_), random.data(),
                       static_cast<int>(random.size()), salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    return Error{"crypt/bcrypt: cannot make a salt"};
  }
  salt.resize(salt.find('\0'));
  Slot slot(*this);
  if (!slot.status().ok()) return slot.status().error();
  return runCrypt(password, salt);
}

Result<bool> PasswordHasher::isValidPassword(std::string_view password, std::string_view hash) {
  // Only bcrypt hashes are ever stored; anything else (an empty hash from a failed read, say)
  // must not reach crypt_r, which would accept DES or other weak settings.
  if (hash.size() != 60 ||
      !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  Slot slot(*this);
  if (!slot.status().ok()) return slot.status().error();
  auto computed = runCrypt(password, std::string(hash));
  return computed.ok() && platform::constantTimeEquals(*computed, hash);
}

}  // namespace tunelark::accounts
