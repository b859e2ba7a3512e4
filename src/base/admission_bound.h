// A bound on how many callers may be inside some costly or slow section at once, shared fairly
// between the keys that callers name (a client address, an account): at most `total` callers
// inside, and at most `perKey` of them naming any one key. A caller beyond either bound is
// refused at once; nobody waits here, so a refused caller costs nothing but the check.
//
// The per-key counts hold only keys with a caller inside, so memory stays bounded by `total`
// whatever the number of distinct keys. Safe for concurrent use.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tunelark {

class AdmissionBound {
 public:
  // A place inside; the destructor gives it back. Movable, not copyable.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class AdmissionBound;
    Ticket(AdmissionBound* bound, std::vector<std::string> keys);
    void release();

    AdmissionBound* bound_;
    std::vector<std::string> keys_;
  };

  // REQUIRES: 1 <= perKey <= total.
  AdmissionBound(unsigned total, unsigned perKey);
  AdmissionBound(const AdmissionBound&) = delete;
  AdmissionBound& operator=(const AdmissionBound&) = delete;

  // A ticket when fewer than `total` callers are inside and each non-empty key of `keys` has
  // fewer than `perKey` inside; nothing otherwise. Empty keys take no share; a key named
  // twice counts once.
  std::optional<Ticket> tryAdmit(std::initializer_list<std::string_view> keys);

  unsigned total() const { return total_; }
  unsigned perKey() const { return perKey_; }
  // Callers inside now, in all and naming `key`; for diagnostics and tests.
  unsigned inside();
  unsigned insideFor(std::string_view key);

 private:
  void release(const std::vector<std::string>& keys);

  const unsigned total_;
  const unsigned perKey_;
  Mutex mutex_;
  unsigned inside_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, unsigned, std::less<>> byKey_ GUARDED_BY(mutex_);  // no zero counts
};

}  // namespace tunelark
