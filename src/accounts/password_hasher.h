// bcrypt password hashes ($2a$, through libxcrypt) with a bound on the work in flight. One
// hash at cost 16 keeps a core busy for seconds, and handlers run on a fixed pool of threads:
// without a bound a flood of logins would occupy every handler thread and stall the rest of
// the service. A PasswordHasher admits at most `admitted` callers at once, of whom at most
// `concurrent` hash while the others wait; a caller beyond that is refused at once with
// kHasherBusy. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::accounts {

// Error code of a refusal because the hasher is at its bound.
inline constexpr int kHasherBusy = 429;

class PasswordHasher {
 public:
  // REQUIRES: 4 <= cost <= 31, 1 <= concurrent <= admitted.
  PasswordHasher(int cost, unsigned concurrent, unsigned admitted);
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // Bounds for a handler pool of `handlerThreads` threads: hashing never holds more than half
  // of them, and never more hashes run than there are cores.
  static PasswordHasher forHandlerPool(int cost, unsigned handlerThreads);

  // `hashPassword`: the 60-character "$2a$" hash with a fresh salt. Only the first 72 bytes
  // of the password count, as in every bcrypt.
  Result<std::string> hashPassword(std::string_view password);
  // True only when `password` matches `hash`; false for a malformed or empty hash. The error
  // is kHasherBusy only.
  Result<bool> isValidPassword(std::string_view password, std::string_view hash);

  // Callers admitted now, hashing or waiting; for diagnostics and tests.
  unsigned admittedNow();

 private:
  class Slot;
  Status acquire();
  void release();

  const int cost_;
  const unsigned concurrent_;
  const unsigned admitted_;
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned inside_ = 0;   // callers admitted, hashing or waiting; guarded by mutex_
  unsigned hashing_ = 0;  // guarded by mutex_
};

}  // namespace tunelark::accounts
