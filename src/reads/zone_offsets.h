// The UTC offsets of a time zone, as the table `zone_offsets` holds them for the database's
// own use: the insert trigger and the rebuild of the period counts place a listen in a local
// calendar day with them, since MariaDB has no zone tables of its own unless an operator loads
// them. The offsets come from the zone database the service reads periods with, so that the
// database and the service agree on every local day.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/database.h"
#include "store/lease_fence.h"

namespace tunelark::reads {

// One stretch of a zone's history with one offset: from `utcFrom` (inclusive) to the next
// stretch's start, as "YYYY-MM-DD HH:MM:SS" in UTC.
struct ZoneOffset {
  std::string utcFrom;
  std::int32_t offsetSeconds = 0;
};

// The offsets of `zone` (a name findZone knows) over the years 1900 to 2100, neighbouring
// stretches of one offset merged; the first stretch starts at the first DATETIME instant.
// Nothing for a zone the database lacks.
std::vector<ZoneOffset> zoneOffsetsOf(std::string_view zone);

// Makes the table's rows of `zone` equal zoneOffsetsOf(zone). When they were there and
// differed (the host's zone database changed), the users whose period counts are in that
// zone lose their zone mark in the same transaction, so that their charts count the listens
// until their counts are rebuilt. The change is written under `fence` (the rebuild job's). An
// error for a zone findZone does not know, a lost lease (store::kLeaseLost) or a database
// failure.
Status syncZoneOffsets(store::Database& db, std::string_view zone,
                       const store::LeaseFence& fence = store::LeaseFence::none());

}  // namespace tunelark::reads
