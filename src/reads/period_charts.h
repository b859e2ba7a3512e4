// A user's charts for a period: most played artists, tracks and albums between two instants
// or in this calendar week, month or year of the listener's own time zone, with any number of
// entries up to 1,000. Without a period or a limit the artist and track charts are the
// all-time charts of charts.h, answered by those functions.
//
// Stateless functions that only read, on the shared pool outside any transaction. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "reads/charts.h"
#include "reads/read_parameters.h"
#include "store/database.h"

namespace tunelark::reads {

enum class ChartKind { kArtists, kTracks, kAlbums };

// Entries by rank, 1 for the most played; Img is the album's own UUID.
struct TopAlbums {
  std::map<int, TopArtist> Albums;
};
boost::json::object toJson(const TopAlbums& chart);

// The user's `limit` most played entries of `kind` with listens in `period`, counted as the
// all-time charts count them (a listen once per artist of its track in the artist chart, once
// per album link in the track and album charts), equal counts by key. Errors as the all-time
// charts ("Failed to fetch top artist", "Failed to fetch top tracks", and for albums
// "Failed to fetch top albums"; "Failed to fetch artist" / "track" / "album" for an
// unreadable row). A calendar period is read from the period counts when they are kept in
// `countedZone` (the zone the period was taken in; nothing: count the listens), with the same
// answer.
Result<std::map<int, TopArtist>> getChartBetween(store::Database& db, ChartKind kind,
                                                 std::string_view userUuid, const Period& period,
                                                 std::int64_t limit,
                                                 std::optional<std::string_view> countedZone = {});

// True when the request names `from`, `to`, `range` or `limit`.
bool wantsPeriodChart(const http::Request& request);

// The chart routes with their parameters: status 400 with the parameter's error (an unknown
// stored zone is kUnknownZone), otherwise the chart of `kind` under its key. `now` places the
// calendar periods.
http::Response getChartRoute(store::Database& db, const http::Request& request, ChartKind kind,
                             WallTime now);

// GET /albums/chart/{uuid}: the user's album chart (14 entries, all time, unless asked).
http::Response getAlbumChart(store::Database& db, const http::Request& request, WallTime now);

}  // namespace tunelark::reads
