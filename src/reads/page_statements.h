// The SQL statements of the paged and period reads, beside those of read_statements.h and
// built the same way: one text each, built once, so that the tests can EXPLAIN exactly what
// the service runs. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunelark::reads::sql {

// History items older than a cursor, newest first. Parameters: the user's UUID, the cursor's
// time twice, the cursor's listen key (16 bytes; all zero for a cursor that is a time alone),
// the number of listens, the number of items.
const std::string& historyBefore();
// The time and key of one listen of the user. Parameters: the listen's UUID, the user's UUID.
const std::string& listenPosition();

// A user's most played artists / tracks / albums within [from, to): uuid, name, (album uuid,)
// plays, as the all-time charts. Parameters: the user's UUID, from, to, the limit.
const std::string& topArtistsBetween();
const std::string& topTracksBetween();
const std::string& topAlbumsBetween();

// A user's all-time charts from the maintained counts (migration 0005), with `limit` the
// text of the LIMIT: a number or "?". Columns as the period charts; parameters: the user's
// UUID, then the limit when it is "?".
std::string artistsFromCounts(std::string_view limit);
std::string tracksFromCounts(std::string_view limit);
std::string albumsFromCounts(std::string_view limit);
const std::string& topArtistsAllTime();
const std::string& topTracksAllTime();
const std::string& topAlbumsAllTime();

// A user's charts of one calendar period from the period counts (migration 0009): columns as
// the all-time charts, most plays first and equal counts by key; no rows unless the user's
// counts are kept in the zone given. Parameters: the user's UUID, the zone, the period
// ("week", "month" or "year"), the local date it starts on, the limit.
const std::string& topArtistsInPeriod();
const std::string& topTracksInPeriod();
const std::string& topAlbumsInPeriod();

// The user's listens per UTC day, hour and quarter hour (each counted since 1970) within
// ranges of each: unit (0 for a day, 1 an hour, 2 a quarter hour), the unit's number, listens.
// Parameters: the user's UUID and one range [first, end) of days; the UUID and
// kUnitRanges ranges of hours; the UUID and kUnitRanges ranges of quarter hours. A range
// whose end is not after its first holds nothing.
inline constexpr size_t kUnitRanges = 64;
const std::string& listensPerUnit();

// The user's listens per quarter hour since 1970 (UTC) in [first, last): 2, slot, listens.
// Parameters: the user's UUID, the first slot, the slot after the last.
const std::string& listensPerSlot();

}  // namespace tunelark::reads::sql
