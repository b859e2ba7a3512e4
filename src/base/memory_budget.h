// A bound on the bytes that callers may hold at once, shared between the keys they name (a
// client address): at most `total` bytes in all, and at most `perKey` bytes reserved under any
// one key. A reservation starts empty and grows as what it stands for grows; growth beyond
// either bound is refused at once and leaves the reservation as it was, so that a caller is
// refused rather than waits. Nothing is allocated here: the budget only counts.
//
// The per-key counts hold only keys with bytes reserved, so memory stays bounded by the number
// of reservations whatever the number of distinct keys. The budget is safe for concurrent use;
// a reservation is used by one thread at a time. REQUIRES: the budget outlives its reservations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tunelark {

class MemoryBudget {
 public:
  // Which bound a growth would pass.
  enum class Shortfall { kNone, kKey, kTotal };

  // Bytes held under one key; the destructor gives them back. Movable, not copyable.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // Makes the reservation hold `bytes`, when it holds fewer; kNone when it does then (or
    // did already), otherwise the bound that has no room, the key's share before the total,
    // and the reservation holds what it held.
    Shortfall growTo(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::string key) : budget_(budget), key_(std::move(key)) {}
    void release();

    MemoryBudget* budget_;
    std::string key_;
    std::uint64_t bytes_ = 0;
  };

  // REQUIRES: 1 <= perKey <= total.
  MemoryBudget(std::uint64_t total, std::uint64_t perKey);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // An empty reservation under `key`.
  Reservation open(std::string key) { return Reservation(this, std::move(key)); }

  std::uint64_t total() const { return total_; }
  std::uint64_t perKey() const { return perKey_; }
  // Bytes reserved now, in all and under `key`; for diagnostics and tests.
  std::uint64_t reserved();
  std::uint64_t reservedFor(std::string_view key);

 private:
  Shortfall grow(const std::string& key, std::uint64_t more);
  void shrink(const std::string& key, std::uint64_t less);

  const std::uint64_t total_;
  const std::uint64_t perKey_;
  Mutex mutex_;
  std::uint64_t reserved_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::uint64_t, std::less<>> byKey_ GUARDED_BY(mutex_);  // no zeros
};

}  // namespace tunelark
