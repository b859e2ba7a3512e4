#include "reads/period_charts.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "http/json.h"
#include "http/query_value.h"
#include "http/responses.h"
#include "reads/page_statements.h"

namespace tunelark::reads {
namespace {

constexpr std::int64_t kDefaultEntries = 14;

struct ChartTexts {
  const std::string& statement;
  const std::string& allTime;
  const std::string& counted;
  const char* key;
  const char* queryFailure;
  const char* rowFailure;
};

ChartTexts textsOf(ChartKind kind) {
  switch (kind) {
    case ChartKind::kArtists:
      return {sql::topArtistsBetween(),     sql::topArtistsAllTime(),
              sql::topArtistsInPeriod(),    "artists",
              "Failed to fetch top artist", "Failed to fetch artist"};
    case ChartKind::kTracks:
      return {sql::topTracksBetween(),      sql::topTracksAllTime(),
              sql::topTracksInPeriod(),     "tracks",
              "Failed to fetch top tracks", "Failed to fetch track"};
    case ChartKind::kAlbums:
      break;
  }
  return {sql::topAlbumsBetween(),      sql::topAlbumsAllTime(), sql::topAlbumsInPeriod(), "albums",
          "Failed to fetch top albums", "Failed to fetch album"};
}

// Unbounded ends become the first and last instants the DATETIME columns hold.
std::string lowerBound(const Period& period) {
  return period.from ? store::formatSqlTime(*period.from) : "1000-01-01 00:00:00.000000";
}
std::string upperBound(const Period& period) {
  return period.to ? store::formatSqlTime(*period.to) : "9999-12-31 23:59:59.999999";
}

// The period counts hold the listens from 1900 to 2100 (UTC); a period reaching past them is
// counted from the listens.
bool insideCountedYears(const Period& period) {
  using namespace std::chrono;
  const store::TimePoint first{sys_days(year(1900) / 1 / 1)};
  const store::TimePoint end{sys_days(year(2100) / 1 / 1)};
  return period.bounded() && *period.from >= first && *period.to <= end;
}

const char* periodName(CalendarPeriod::Kind kind) {
  switch (kind) {
    case CalendarPeriod::Kind::kWeek:
      return "week";
    case CalendarPeriod::Kind::kMonth:
      return "month";
    case CalendarPeriod::Kind::kYear:
      break;
  }
  return "year";
}

boost::json::object chartJson(const std::map<int, TopArtist>& chart) {
  std::map<std::string, const TopArtist*> byText;
  for (const auto& [rank, entry] : chart) byText.emplace(std::to_string(rank), &entry);
  boost::json::object object;
  for (const auto& [rank, entry] : byText) {
    boost::json::object member;
    member["uuid"] = entry->UUID;
    member["name"] = entry->Name;
    member["img"] = entry->Img;
    member["plays"] = entry->Plays;
    object[rank] = std::move(member);
  }
  return object;
}

}  // namespace

boost::json::object toJson(const TopAlbums& chart) {
  boost::json::object object;
  object["albums"] = chartJson(chart.Albums);
  return object;
}

Result<std::map<int, TopArtist>> getChartBetween(store::Database& db, ChartKind kind,
                                                 std::string_view userUuid, const Period& period,
                                                 std::int64_t limit,
                                                 std::optional<std::string_view> countedZone) {
  ChartTexts texts = textsOf(kind);
  // All time reads the maintained counts, and so does a calendar period of a user whose
  // period counts are in the zone it was taken in. Their statement answers nothing when the
  // counts are not (a rebuild may have moved them since the zone was read): the listens then
  // count, which for an empty period costs no more than finding it empty.
  auto rows = [&]() -> Result<store::QueryResult> {
    if (period.calendar && countedZone && insideCountedYears(period)) {
      auto counted = db.query(texts.counted, {std::string(userUuid), std::string(*countedZone),
                                              std::string(periodName(period.calendar->kind)),
                                              period.calendar->start, limit});
      if (!counted || !counted->rows.empty()) return counted;
    }
    if (period.from || period.to) {
      return db.query(texts.statement,
                      {std::string(userUuid), lowerBound(period), upperBound(period), limit});
    }
    return db.query(texts.allTime, {std::string(userUuid), limit});
  }();
  if (!rows) {
    logf("{}: {}", texts.queryFailure, rows.error().message);
    return Error{texts.queryFailure};
  }
  const bool withAlbum = kind == ChartKind::kTracks;
  std::map<int, TopArtist> chart;
  int rank = 0;
  for (const auto& row : rows->rows) {
    auto plays = row.integer(withAlbum ? 3 : 2);
    if (!plays || !row[0] || !row[1] || (withAlbum && !row[2])) {
      logf("{}: unreadable row {}", texts.rowFailure, rank + 1);
      return Error{texts.rowFailure};
    }
    chart.emplace(
        ++rank, TopArtist{row.text(0), row.text(1), withAlbum ? row.text(2) : row.text(0), *plays});
  }
  return chart;
}

bool wantsPeriodChart(const http::Request& request) {
  return hasAnyParameter(request.rawQuery, {"from", "to", "range", "limit"});
}

http::Response getChartRoute(store::Database& db, const http::Request& request, ChartKind kind,
                             WallTime now) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  ChartTexts texts = textsOf(kind);
  auto limit = integerParameter(request.rawQuery, "limit", 1, kMaxLimit, kInvalidLimit);
  if (!limit) return http::throwBadReq(limit.error().message);

  // The zone matters only to a calendar range; other charts need no account read.
  const ZoneHandle* zone = findZone("");
  std::optional<std::string> countedZone;
  if (http::firstQueryValue(request.rawQuery, "range")) {
    auto stored = storedZones(db, uuid);
    if (!stored) {
      logf("{}: {}", texts.queryFailure, stored.error().message);
      return http::throwOkError(texts.queryFailure);
    }
    zone = findZone(stored->timezone);
    if (zone == nullptr) return http::throwBadReq(kUnknownZone);
    if (stored->counted) countedZone = stored->timezone;
  }
  auto period = parsePeriod(request.rawQuery, *zone, now);
  if (!period) return http::throwBadReq(period.error().message);

  auto chart =
      getChartBetween(db, kind, uuid, *period, limit->value_or(kDefaultEntries), countedZone);
  if (!chart) return http::throwOkError(chart.error().message);
  boost::json::object body;
  body[texts.key] = chartJson(*chart);
  return http::jsonAnswer(body);
}

http::Response getAlbumChart(store::Database& db, const http::Request& request, WallTime now) {
  return getChartRoute(db, request, ChartKind::kAlbums, now);
}

}  // namespace tunelark::reads
