// Stores a batch of one account's listens on one transaction in a fixed number of
// statements: the account's lock, the keys of the batch's names, one read of the stored plays
// near the batch's times, the catalogue's reads and writes (imports/batch_catalogue.h), and
// one multi-row insert of the scrobbles. The outcome is the one the door (storeListen) would
// give for each listen in order by the same-play rule of ingest/same_play.h, over the plays
// stored before, stored earlier in the batch, or deleted. The window of times is the
// readers' (imports/entry_rules.cpp, the same bounds), checked against the import's clock.
//
// Stateless apart from the keys passed in; safe from any thread with its own transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "imports/name_keys.h"
#include "ingest/listen_record.h"
#include "store/database.h"

namespace tunelark::imports {

struct StoredBatch {
  std::uint64_t fresh = 0;    // stored
  std::uint64_t present = 0;  // the same play as one stored
  std::uint64_t deleted = 0;  // the same play as one the account's owner deleted
  // Names of the rows created, in the order they were created.
  std::vector<std::string> artists, albums, tracks;
};

// With kRestore, a deleted play is passed over, and the memory of a deleted play that a stored
// listen brings back is forgotten.
// REQUIRES: every record is of the same account, and this is the transaction's first work
// (its lock must be its first read). A failed statement returns the database's error; the
// caller rolls back and may repeat the batch from the start.
Result<StoredBatch> storeBatch(store::Transaction& tx,
                               std::span<const ingest::ListenRecord> records, NameKeys& keys,
                               ingest::DeletedPlays deleted);

// storeBatch on a transaction of its own, repeated on conflicts (store/transaction_retry.h).
// Once it committed, its outcomes are counted in tunelark_listens_total as the door counts
// them. A broken invariant of the batch's bookkeeping fails the batch, not the process. A
// failure returns the last attempt's error; the batch is then not stored, unless the commit's
// answer was lost and could not be read back.
// REQUIRES: every record is of the same account and the same source.
Result<StoredBatch> storeBatchOnItsOwn(store::Database& db,
                                       std::span<const ingest::ListenRecord> records,
                                       NameKeys& keys, ingest::DeletedPlays deleted);

}  // namespace tunelark::imports
