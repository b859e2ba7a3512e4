// bcrypt password hashes ($2a$, through libxcrypt) with a bound on the work in flight. One
// hash at cost 16 keeps a core busy for seconds, and handlers run on a fixed pool of threads:
// without a bound a flood of logins would occupy every handler thread and stall the rest of
// the service. A PasswordHasher admits at most `admitted` callers at once, of whom at most
// `concurrent` hash while the others wait, in the order they came; a caller beyond that is
// refused at once with kHasherBusy.
//
// The admitted places are shared fairly: one client address, and one account, may hold only
// `share` of them, so that a flood of logins from one address, or against one account, is
// refused on its own while other clients still get in.
//
// Passwords holding a NUL byte are never hashed: bcrypt reads the key as a C string, so
// everything after the NUL would be ignored. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/admission_bound.h"
#include "base/result.h"

namespace tunelark::accounts {

// Error kind of a refusal because the hasher is at its bound.
inline constexpr ErrorKind kHasherBusy = ErrorKind::kHasherBusy;

// Who asks for the work: the client's address key (see http::clientShareKey) and the account
// whose password it is. Either may be empty, which takes no share.
struct HashClaimant {
  std::string_view client;
  std::string_view account;
};

class PasswordHasher {
 public:
  // REQUIRES: 4 <= cost <= 31, 1 <= concurrent <= admitted, share <= admitted. A share of 0
  // gives each client and account a quarter of the admitted places (at least one).
  PasswordHasher(int cost, unsigned concurrent, unsigned admitted, unsigned share = 0);
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // Bounds for a handler pool of `handlerThreads` threads: hashing never holds more than half
  // of them, and never more hashes run than there are cores.
  static PasswordHasher forHandlerPool(int cost, unsigned handlerThreads);

  // `hashPassword`: the 60-character "$2a$" hash with a fresh salt. Only the first 72 bytes
  // of the password count, as in every bcrypt. A password holding a NUL byte is an error.
  Result<std::string> hashPassword(std::string_view password, HashClaimant who = {});
  // True only when `password` matches `hash`; false for a malformed or empty hash and for a
  // password holding a NUL byte. The error is kHasherBusy only.
  Result<bool> isValidPassword(std::string_view password, std::string_view hash,
                               HashClaimant who = {});
  // The work of isValidPassword against a hash at this hasher's cost that no password
  // matches, for a login whose account does not exist: its answer then takes as long as that of
  // a wrong password for an account made at this cost. Always false; the error is kHasherBusy
  // only.
  Result<bool> isValidPasswordOfNoAccount(std::string_view password, HashClaimant who = {});

  // Callers admitted now, hashing or waiting; in all and for one claimant's client.
  unsigned admittedNow();
  unsigned admittedForClient(std::string_view client);

 private:
  class Slot;
  void startHashing();
  void stopHashing();

  const int cost_;
  // A well-formed hash of cost_ with a salt of this hasher's own and a digest no password has.
  const std::string noAccountHash_;
  const unsigned concurrent_;
  AdmissionBound admission_;
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned hashing_ = 0;          // guarded by mutex_
  std::uint64_t nextInLine_ = 0;  // the number the next waiter draws; guarded by mutex_
  std::uint64_t nowServed_ = 0;   // the number whose turn it is; guarded by mutex_
};

}  // namespace tunelark::accounts
