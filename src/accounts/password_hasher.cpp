#include "accounts/password_hasher.h"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "platform/crypto.h"
#include "platform/usable_cores.h"

namespace tunelark::accounts {
namespace {

// bcrypt reads the password as a C string and only its first 72 bytes. Cutting at 72 here
// keeps longer passwords from being copied and gives the documented truncation explicitly.
constexpr size_t kBcryptKeyBytes = 72;

bool holdsNul(std::string_view password) { return password.find('\0') != std::string_view::npos; }

Result<std::string> runCrypt(std::string_view password, const std::string& setting) {
  // crypt_r would stop at the NUL and hash only what comes before it, so "\0secret" and
  // "\0other" would be one password.
  if (holdsNul(password)) return Error{"crypt/bcrypt: the password holds a NUL byte"};
  std::string key(password.substr(0, std::min(password.size(), kBcryptKeyBytes)));
  // crypt_data is about 32 KiB: too large for the stacks of handler threads to take lightly.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
  // libxcrypt signals failure with NULL or with a text starting with "*".
  if (out == nullptr || out[0] == '*') return Error{"crypt/bcrypt: hashing failed"};
  return std::string(out);
}

// The claimant's keys in the admission bound; the prefixes keep an account's UUID from ever
// sharing a count with an address.
std::string clientKey(std::string_view client) {
  return client.empty() ? std::string() : "client:" + std::string(client);
}
std::string accountKey(std::string_view account) {
  return account.empty() ? std::string() : "account:" + std::string(account);
}

// bcrypt takes the cost and the salt from the first 29 characters of a hash and computes the
// whole digest whatever follows them; a digest of dots matches a password only by a chance of
// one in 2^184.
std::string hashNoPasswordHas(int cost) {
  std::string salt(CRYPT_GENSALT_OUTPUT_SIZE, '\0');
  std::string random = platform::randomBytes(16);
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), random.data(),
                       static_cast<int>(random.size()), salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    fatal("crypt/bcrypt: cannot make a salt");
  }
  salt.resize(salt.find('\0'));
  return salt + std::string(60 - salt.size(), '.');
}

}  // namespace

PasswordHasher::PasswordHasher(int cost, unsigned concurrent, unsigned admitted, unsigned share)
    : cost_(cost),
      noAccountHash_(hashNoPasswordHas(cost)),
      concurrent_(concurrent),
      admission_(admitted, share != 0 ? share : std::max(1u, admitted / 4)) {}

PasswordHasher PasswordHasher::forHandlerPool(int cost, unsigned handlerThreads) {
  unsigned cores = platform::usableCores();
  unsigned admitted = std::max(1u, handlerThreads / 2);
  return PasswordHasher(cost, std::min(cores, admitted), admitted);
}

unsigned PasswordHasher::admittedNow() { return admission_.inside(); }

unsigned PasswordHasher::admittedForClient(std::string_view client) {
  return admission_.insideFor(clientKey(client));
}

void PasswordHasher::startHashing() {
  // Admitted callers hash in the order they came. Without the line, whoever the condition
  // variable happened to wake would go first, and a client that keeps its share full would
  // keep winning the free places.
  std::unique_lock lock(mutex_);
  const std::uint64_t number = nextInLine_++;
  freed_.wait(lock, [&] { return number == nowServed_ && hashing_ < concurrent_; });
  ++nowServed_;
  ++hashing_;
  lock.unlock();
  // The next in line may be able to start too.
  freed_.notify_all();
}

void PasswordHasher::stopHashing() {
  {
    std::lock_guard lock(mutex_);
    --hashing_;
  }
  freed_.notify_all();
}

class PasswordHasher::Slot {
 public:
  Slot(PasswordHasher& hasher, HashClaimant who)
      : hasher_(hasher),
        ticket_(hasher.admission_.tryAdmit({clientKey(who.client), accountKey(who.account)})) {
    if (ticket_) hasher_.startHashing();
  }
  ~Slot() {
    if (ticket_) hasher_.stopHashing();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool admitted() const { return ticket_.has_value(); }

 private:
  PasswordHasher& hasher_;
  std::optional<AdmissionBound::Ticket> ticket_;
};

Result<std::string> PasswordHasher::hashPassword(std::string_view password, HashClaimant who) {
  if (holdsNul(password)) return Error{"crypt/bcrypt: the password holds a NUL byte"};
  std::string salt(CRYPT_GENSALT_OUTPUT_SIZE, '\0');
  std::string random = platform::randomBytes(16);
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost_), random.data(),
                       static_cast<int>(random.size()), salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    return Error{"crypt/bcrypt: cannot make a salt"};
  }
  salt.resize(salt.find('\0'));
  Slot slot(*this, who);
  if (!slot.admitted()) return Error{"Too many requests", kHasherBusy};
  return runCrypt(password, salt);
}

Result<bool> PasswordHasher::isValidPassword(std::string_view password, std::string_view hash,
                                             HashClaimant who) {
  // Only bcrypt hashes are ever stored; anything else (an empty hash from a failed read, say)
  // must not reach crypt_r, which would accept DES or other weak settings.
  if (hash.size() != 60 ||
      !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // No stored password holds a NUL, and hashing what comes before one would let "\0anything"
  // match an older hash of "\0secret".
  if (holdsNul(password)) return false;
  Slot slot(*this, who);
  if (!slot.admitted()) return Error{"Too many requests", kHasherBusy};
  auto computed = runCrypt(password, std::string(hash));
  return computed.ok() && platform::constantTimeEquals(*computed, hash);
}

Result<bool> PasswordHasher::isValidPasswordOfNoAccount(std::string_view password,
                                                        HashClaimant who) {
  auto matched = isValidPassword(password, noAccountHash_, who);
  if (!matched) return matched.error();
  return false;
}

}  // namespace tunelark::accounts
