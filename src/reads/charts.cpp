#include "reads/charts.h"

#include <optional>

#include <boost/json/array.hpp>

#include "base/log.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/period_charts.h"
#include "reads/read_statements.h"

namespace tunelark::reads {
namespace {

constexpr std::int64_t kListenerLimit = 10;

// Reads a chart statement's rows (uuid, name, plays) into ranks 1 to n, or fails with
// `rowFailure` when a row cannot be read.
Result<std::map<int, TopArtist>> readChart(const store::QueryResult& result, bool imgIsOwnUuid,
                                           const char* rowFailure) {
  std::map<int, TopArtist> chart;
  int rank = 0;
  for (const auto& row : result.rows) {
    size_t playsColumn = imgIsOwnUuid ? 2 : 3;
    auto plays = row.integer(playsColumn);
    if (!plays || !row[0] || !row[1] || (!imgIsOwnUuid && !row[2])) {
      logf("{}: unreadable row {}", rowFailure, rank + 1);
      return Error{rowFailure};
    }
    TopArtist entry{row.text(0), row.text(1), imgIsOwnUuid ? row.text(0) : row.text(2), *plays};
    chart.emplace(++rank, std::move(entry));
  }
  return chart;
}

boost::json::object entryJson(const TopArtist& entry) {
  boost::json::object object;
  object["uuid"] = entry.UUID;
  object["name"] = entry.Name;
  object["img"] = entry.Img;
  object["plays"] = entry.Plays;
  return object;
}

// Members in ascending order of the decimal texts, as a map keyed by text is written.
boost::json::object chartJson(const std::map<int, TopArtist>& chart) {
  std::map<std::string, const TopArtist*> byText;
  for (const auto& [rank, entry] : chart) byText.emplace(std::to_string(rank), &entry);
  boost::json::object object;
  for (const auto& [rank, entry] : byText) object[rank] = entryJson(*entry);
  return object;
}

}  // namespace

boost::json::object toJson(const TopArtists& chart) {
  boost::json::object object;
  object["artists"] = chartJson(chart.Artists);
  return object;
}

boost::json::object toJson(const TopTracks& chart) {
  boost::json::object object;
  object["tracks"] = chartJson(chart.Tracks);
  return object;
}

boost::json::object toJson(const TopUserTrackResponse& response) {
  boost::json::object meta;
  meta["count"] = response.Meta.Count;
  meta["total"] = response.Meta.Total;
  meta["page"] = response.Meta.Page;
  boost::json::object object;
  object["meta"] = std::move(meta);
  if (response.Items.empty()) {
    object["items"] = nullptr;
  } else {
    boost::json::array items;
    for (const auto& item : response.Items) {
      boost::json::object listener;
      listener["user_uuid"] = item.UserUUID;
      listener["count"] = item.Count;
      listener["user_name"] = item.UserName;
      items.emplace_back(std::move(listener));
    }
    object["items"] = std::move(items);
  }
  return object;
}

Result<TopArtists> getTopArtists(store::Database& db, std::string_view userUuid) {
  auto rows = db.query(sql::topArtists(), {std::string(userUuid)});
  if (!rows) {
    logf("Failed to fetch top artist: {}", rows.error().message);
    return Error{"Failed to fetch top artist"};
  }
  auto chart = readChart(*rows, true, "Failed to fetch artist");
  if (!chart) return chart.error();
  return TopArtists{std::move(*chart)};
}

Result<TopTracks> getTopTracks(store::Database& db, std::string_view userUuid) {
  auto rows = db.query(sql::topTracks(), {std::string(userUuid)});
  if (!rows) {
    logf("Failed to fetch top tracks: {}", rows.error().message);
    return Error{"Failed to fetch top tracks"};
  }
  auto chart = readChart(*rows, false, "Failed to fetch track");
  if (!chart) return chart.error();
  return TopTracks{std::move(*chart)};
}

Result<TopUserTrackResponse> getTopUsersForTrackUUID(store::Database& db,
                                                     std::string_view trackUUID, std::int64_t limit,
                                                     std::int64_t page) {
  constexpr const char* kFailure = "Failed to fetch combined scrobbles";
  const store::SqlParam track[] = {std::string(trackUUID)};
  auto total = store::getDbCount(db, sql::listenerCount(), track);
  if (!total) {
    logf("Failed to fetch scrobble count: {}", total.error().message);
    return Error{kFailure};
  }
  auto rows = db.query(sql::topListeners(), {std::string(trackUUID), limit});
  if (!rows) {
    logf("Failed to fetch scrobbles: {}", rows.error().message);
    return Error{kFailure};
  }
  TopUserTrackResponse response;
  for (const auto& row : rows->rows) {
    auto count = row.integer(1);
    if (!count || !row[0] || !row[2]) {
      logf("Failed to fetch scrobbles: unreadable row {}", response.Items.size() + 1);
      return Error{kFailure};
    }
    response.Items.push_back({row.text(0), *count, row.text(2)});
  }
  response.Meta = {static_cast<std::int64_t>(response.Items.size()), *total, page};
  return response;
}

http::Response getArtists(store::Database& db, const http::Request& request, WallTime now) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  if (wantsPeriodChart(request)) return getChartRoute(db, request, ChartKind::kArtists, now);
  auto chart = getTopArtists(db, uuid);
  if (!chart) return http::throwOkError(chart.error().message);
  return http::jsonAnswer(toJson(*chart));
}

http::Response getTracks(store::Database& db, const http::Request& request, WallTime now) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  if (wantsPeriodChart(request)) return getChartRoute(db, request, ChartKind::kTracks, now);
  auto chart = getTopTracks(db, uuid);
  if (!chart) return http::throwOkError(chart.error().message);
  return http::jsonAnswer(toJson(*chart));
}

http::Response getArtist(store::Database& db, const http::Request& request) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  auto artist = catalogue::getArtistByUUID(db, uuid);
  if (!artist) return http::throwOkError(artist.error().message);
  return http::jsonAnswer(catalogue::toJson(*artist));
}

http::Response getAlbum(store::Database& db, const http::Request& request) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  auto album = catalogue::getAlbumByUUID(db, uuid);
  if (!album) return http::throwOkError(album.error().message);
  return http::jsonAnswer(catalogue::toJson(*album));
}

http::Response getTrack(store::Database& db, const http::Request& request) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  auto track = catalogue::getTrackByUUID(db, uuid);
  if (!track) return http::throwOkError(track.error().message);
  if (auto extra = track->loadExtraTrackInfo(db); !extra) {
    return http::throwOkError(extra.error().message);
  }
  return http::jsonAnswer(catalogue::toJson(*track));
}

http::Response getTopUsersForTrack(store::Database& db, const http::Request& request) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  auto listeners = getTopUsersForTrackUUID(db, uuid, kListenerLimit, 1);
  if (!listeners) return http::throwOkError(listeners.error().message);
  return http::jsonAnswer(toJson(*listeners));
}

}  // namespace tunelark::reads
