// The all-time counts of a batch of stored listens (user_listen_counts, the slot, hour and
// day counts, and the plays of each track, artist and album), written once per batch as one
// multi-row upsert per table, instead of by the insert trigger's seven statements per listen.
// The trigger is told how many of the next rows it inserts are counted here (see migration
// 0010); it keeps the period counts.
//
// Not thread-safe: one object belongs to one transaction's attempt.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::imports {

// The 16 bytes UUID_TO_BIN(uuid, true) gives for a UUID in its canonical text form (36
// characters, lower or upper case); nothing for any other text.
std::optional<std::string> uuidBytes(std::string_view uuid);

class BatchCounts {
 public:
  // Until inserted() is called, the transaction's connection is closed when the transaction
  // ends instead of being pooled: the trigger's variable may not have come back to zero.
  explicit BatchCounts(store::Transaction& tx) : tx_(tx) {}
  BatchCounts(const BatchCounts&) = delete;
  BatchCounts& operator=(const BatchCounts&) = delete;
  ~BatchCounts();

  // Whether the database's trigger takes the counts of a batch from its writer (migration 10
  // has run). A `tunelark import` newer than the database it writes to (the service, which
  // migrates, not restarted yet) leaves the counting to the trigger it finds.
  static Result<bool> accepted(store::Transaction& tx);

  // Tells the trigger that the next `rows` rows inserted into `scrobbles` on this
  // transaction are counted by count(). Returns the database's error.
  Status countsOf(size_t rows);
  // The inserts of all those rows succeeded: the trigger counted its variable down to zero.
  void inserted() { settled_ = true; }

  // Counts the listens stored (track `tracks[i]` at `times[i]`, of `user`).
  Status count(const std::string& user,
               std::span<const std::chrono::system_clock::time_point> times,
               std::span<const std::string> tracks);

 private:
  store::Transaction& tx_;
  bool settled_ = true;
};

}  // namespace tunelark::imports
