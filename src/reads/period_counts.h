// The period counts of migration 0009: each user's plays per local week, month and year and
// artist, track or album, in the zone that `users.period_counts_zone` names. The insert
// trigger keeps them while that zone is the user's own (`users.timezone`); this unit builds
// them for a user whose zone differs (every user after the migration, a user who changed
// zone), takes a removed listen out of them, and tells the charts whether a user's counts may
// be read.
//
// Stateless functions on the shared pool; safe from any thread. A rebuild and the storing or
// removal of a listen of the same user take turns on the user's row. The background jobs'
// rebuild and pruning write under their lease's fence; when it fails they end with its error
// (store::kLeaseLost), having written nothing more.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/database.h"
#include "store/lease_fence.h"

namespace tunelark::reads {

// Rebuilds the period counts of the user with this UUID in the user's own zone, unless they
// are in it already: the user's rows are replaced by a recount of the listens, and the zone
// is marked, in one transaction under the user's row lock. The zone's offsets are written
// first. Success leaves the counts in the user's zone, or, for a stored zone the service does
// not know, unmarked (the charts then count the listens, and answer "Unknown time zone").
Status rebuildPeriodCounts(store::Database& db, std::string_view userUuid,
                           const store::LeaseFence& fence = store::LeaseFence::none());

// At start, before the service serves: the offsets of every zone a user has, as the zone
// database the service runs on says (users of a zone whose offsets changed are unmarked).
Status syncUserZoneOffsets(store::Database& db);

// A rebuild for every user whose counts are not in the user's zone (all of them after the
// upgrade that adds the counts, a user who changed zone), in a zone the service knows; stops
// between users when asked. The background job runs it each minute, so neither the start nor
// a change of zone waits for it; meanwhile the charts count the listens, with the same
// answers. Returns the number of users rebuilt, or the first error.
Result<int> rebuildStalePeriodCounts(store::Database& db, const std::stop_token& stop = {},
                                     const store::LeaseFence& fence = store::LeaseFence::none());

// Both, in turn (without the background worker, at start). Returns the number of users
// rebuilt, or the first error.
Result<int> refreshPeriodCounts(store::Database& db);

// The removal of one listen of `user` (16-byte key) of `track` at `createdAt` (as the
// database wrote it) from the user's period counts, when they are kept in the user's zone;
// a count that falls to zero takes its row with it. REQUIRES: inside the transaction that
// removes the listen.
Status uncountPeriodListen(store::Transaction& tx, const std::string& user,
                           const std::string& track, const std::string& createdAt);

// Deletes the rows of periods that ended more than two days before the window (nothing reads
// them, nor counts into them again: a period once out of the window stays out), for each user
// in statements of at most 5,000 rows, so that no long lock is held. Stops between
// statements when asked. Returns the number of rows deleted.
Result<std::uint64_t> prunePeriodCounts(store::Database& db, const std::stop_token& stop = {},
                                        const store::LeaseFence& fence = store::LeaseFence::none());

}  // namespace tunelark::reads
