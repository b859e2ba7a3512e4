// The write side of the scrobble store: one row of `scrobbles` per stored listen, written
// inside the caller's transaction, and the existence check the Spotify poller uses to skip a
// play it has already stored. Every source (the two webhooks and the two pollers) stores its
// listens through insertScrobble.
//
// Stateless functions, safe from any thread. The inserts never commit or roll back the
// caller's transaction; checkIfScrobbleExists reads on the shared pool outside any
// transaction, so it does not see rows of transactions that are still open.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ingest/same_play.h"
#include "store/database.h"

namespace tunelark::ingest {

// The `source` column of a scrobble, one text per way a listen arrives.
inline constexpr std::string_view kSourceJellyfin = "jellyfin";
inline constexpr std::string_view kSourceMultiScrobbler = "multiscrobbler";
inline constexpr std::string_view kSourceNavidrome = "navidrome";
inline constexpr std::string_view kSourceSpotify = "spotify";

// The address the pollers store with their listens: 0.0.0.0 in the 16-byte form
// (IPv4-mapped), as getUserIp gives it for that text.
std::string polledScrobbleAddress();

// Inserts one scrobble row with a new time-based UUID (platform::newTimeUUID): the span's time as `created_at` (UTC,
// microseconds kept) and its span, its source as `source`,
// `ipBytes` as the raw 16-byte address (nullopt or an empty text stores NULL), `userUuid` and
// `trackUuid` in canonical text form. Names the new row as the transaction's
// commit witness, so a commit whose answer is lost is read back rather than guessed.
// Returns the database error unchanged, with its error number in Error::code.
Status insertNewScrobble(store::Transaction& tx, std::string_view userUuid,
                         std::string_view trackUuid, const PlaySpan& span,
                         std::optional<std::string> ipBytes);

// The commit witness of the scrobble row `uuid`: counts that row.
store::Transaction::CommitWitness scrobbleWitness(std::string uuid);

// insertNewScrobble, with the failure logged as "Error inserting scrobble <user>  <cause>"
// and returned as "Failed to insert scrobble!". The database's error number is kept in
// Error::code, so a caller inside store::withTransactionRetry sees conflicts and repeats.
Status insertScrobble(store::Transaction& tx, std::string_view userUuid, std::string_view trackUuid,
                      const PlaySpan& span, std::optional<std::string> ipBytes);
// The same for a listen of unknown length at `createdAt`, a point in time.
Status insertScrobble(store::Transaction& tx, std::string_view userUuid, std::string_view trackUuid,
                      std::string_view source, std::chrono::system_clock::time_point createdAt,
                      std::optional<std::string> ipBytes);

// True when a scrobble of this user with exactly this time and source is stored (committed).
// A failed count writes "Error fetching scrobble exists count: <cause>" to standard output,
// with no line end, and gives true, so that the caller skips rather than duplicates.
bool checkIfScrobbleExists(store::Database& db, std::string_view userUuid,
                           std::chrono::system_clock::time_point createdAt,
                           std::string_view source);

}  // namespace tunelark::ingest
