#include "reads/catalogue_pages.h"

#include <charconv>

#include <boost/json/array.hpp>

#include "accounts/auth_guards.h"
#include "accounts/login_tokens.h"
#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/read_parameters.h"
#include "reads/read_statements.h"

namespace tunelark::reads {
namespace {

constexpr const char* kCatalogueFailure = "Failed to fetch catalogue";
constexpr const char* kListenersFailure = "Failed to fetch combined scrobbles";
constexpr std::int64_t kDefaultEntries = 100;
constexpr std::int64_t kListenerLimit = 10;

// Keys given as text, converted once (see read_statements.cpp). A NULL caller gives NULL,
// which matches no row.
constexpr const char* kKeys =
    "(SELECT UUID_TO_BIN(?, true) AS `what`, UUID_TO_BIN(?, true) AS `who`) AS `k`";

// The site's plays sum the listeners' rows of the entry; the caller's is one row by key.
std::string trackList(const char* link, const char* column) {
  return std::string(
             "SELECT STRAIGHT_JOIN BIN_TO_UUID(`tracks`.`uuid`, true), `tracks`.`name`,"
             " COALESCE((SELECT SUM(`every`.`plays`) FROM `user_track_plays` AS `every`"
             " WHERE `every`.`track` = `tracks`.`uuid`), 0) AS `site_plays`,"
             " (SELECT `own`.`plays` FROM `user_track_plays` AS `own`"
             " WHERE `own`.`user` = `k`.`who` AND `own`.`track` = `tracks`.`uuid`) "
             "FROM ") +
         kKeys + " JOIN `" + link + "` ON `" + link + "`.`" + column + "` = `k`.`what`" +
         " JOIN `tracks` ON `tracks`.`uuid` = `" + link +
         "`.`track`"
         " ORDER BY `site_plays` DESC, `tracks`.`name`, `tracks`.`uuid` LIMIT ?";
}

const std::string& statementOf(CatalogueList list) {
  static const std::string artistAlbums =
      std::string(
          "SELECT STRAIGHT_JOIN BIN_TO_UUID(`albums`.`uuid`, true), `albums`.`name`,"
          " COALESCE((SELECT SUM(`every`.`plays`) FROM `user_album_plays` AS `every`"
          " WHERE `every`.`album` = `albums`.`uuid`), 0) AS `site_plays`,"
          " (SELECT `own`.`plays` FROM `user_album_plays` AS `own`"
          " WHERE `own`.`user` = `k`.`who` AND `own`.`album` = `albums`.`uuid`) "
          "FROM ") +
      kKeys +
      " JOIN `album_artist` ON `album_artist`.`artist` = `k`.`what`"
      " JOIN `albums` ON `albums`.`uuid` = `album_artist`.`album`"
      " ORDER BY `site_plays` DESC, `albums`.`name`, `albums`.`uuid` LIMIT ?";
  static const std::string artistTracks = trackList("track_artist", "artist");
  static const std::string albumTracks = trackList("track_album", "album");
  switch (list) {
    case CatalogueList::kArtistAlbums:
      return artistAlbums;
    case CatalogueList::kArtistTracks:
      return artistTracks;
    case CatalogueList::kAlbumTracks:
      break;
  }
  return albumTracks;
}

std::string listenersOf(const char* table, const char* column, bool count) {
  std::string from = std::string("FROM (SELECT UUID_TO_BIN(?, true) AS `key`) AS `which`") +
                     " JOIN `" + table + "` ON `" + table + "`.`" + column + "` = `which`.`key`" +
                     sql::listedListenerJoin(table);
  if (count) return "SELECT STRAIGHT_JOIN COUNT(*) " + from;
  return std::string("SELECT BIN_TO_UUID(`ranked`.`user`, true), `ranked`.`plays`, ") +
         "`ranked`.`username` FROM (SELECT STRAIGHT_JOIN `" + table + "`.`user`, `" + table +
         "`.`plays`, `users`.`username` " + from +
         " ORDER BY `plays` DESC, `users`.`username` LIMIT ?) AS `ranked` "
         "ORDER BY `ranked`.`plays` DESC, `ranked`.`username`";
}

std::optional<std::int64_t> integerOf(const store::SqlValue& value) {
  if (!value) return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return number;
}

}  // namespace

boost::json::object toJson(const std::vector<CatalogueEntryPlays>& entries) {
  boost::json::array items;
  for (const auto& entry : entries) {
    boost::json::object item;
    item["uuid"] = entry.UUID;
    item["name"] = entry.Name;
    item["plays"] = entry.Plays;
    if (entry.OwnPlays) item["own_plays"] = *entry.OwnPlays;
    items.emplace_back(std::move(item));
  }
  boost::json::object object;
  object["items"] = std::move(items);
  return object;
}

Result<std::vector<CatalogueEntryPlays>> getCatalogueList(store::Database& db, CatalogueList list,
                                                          std::string_view uuid,
                                                          const std::optional<std::string>& caller,
                                                          std::int64_t limit) {
  store::SqlParam who = nullptr;
  if (caller) who = *caller;
  auto rows = db.query(statementOf(list), {std::string(uuid), who, limit});
  if (!rows) {
    logf("{}: {}", kCatalogueFailure, rows.error().message);
    return Error{kCatalogueFailure};
  }
  std::vector<CatalogueEntryPlays> entries;
  for (const auto& row : rows->rows) {
    auto plays = integerOf(row[2]);
    if (!row[0] || !row[1] || !plays) {
      logf("{}: unreadable row", kCatalogueFailure);
      return Error{kCatalogueFailure};
    }
    CatalogueEntryPlays entry{row.text(0), row.text(1), *plays, std::nullopt};
    if (caller) entry.OwnPlays = integerOf(row[3]).value_or(0);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<TopUserTrackResponse> getTopUsersFor(store::Database& db, ListenedEntity entity,
                                            std::string_view uuid, std::int64_t limit) {
  const bool artist = entity == ListenedEntity::kArtist;
  static const std::string artistCount = listenersOf("user_artist_plays", "artist", true);
  static const std::string artistTop = listenersOf("user_artist_plays", "artist", false);
  static const std::string albumCount = listenersOf("user_album_plays", "album", true);
  static const std::string albumTop = listenersOf("user_album_plays", "album", false);
  const store::SqlParam key[] = {std::string(uuid)};
  auto total = store::getDbCount(db, artist ? artistCount : albumCount, key);
  if (!total) {
    logf("Failed to fetch scrobble count: {}", total.error().message);
    return Error{kListenersFailure};
  }
  auto rows = db.query(artist ? artistTop : albumTop, {std::string(uuid), limit});
  if (!rows) {
    logf("Failed to fetch scrobbles: {}", rows.error().message);
    return Error{kListenersFailure};
  }
  TopUserTrackResponse response;
  for (const auto& row : rows->rows) {
    auto count = integerOf(row[1]);
    if (!count || !row[0] || !row[2]) {
      logf("Failed to fetch scrobbles: unreadable row {}", response.Items.size() + 1);
      return Error{kListenersFailure};
    }
    response.Items.push_back({row.text(0), *count, row.text(2)});
  }
  response.Meta = {static_cast<std::int64_t>(response.Items.size()), *total, 1};
  return response;
}

http::Response getCatalogueListRoute(store::Database& db, const std::string& secret,
                                     const http::Request& request, CatalogueList list,
                                     WallTime now) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  std::optional<std::string> caller;
  if (request.headers.get("Authorization")) {
    auto claims = accounts::verifyJWTToken(accounts::bearerToken(request), secret, now);
    if (!claims) return http::throwUnauthorized("Invalid JWT Token");
    caller = claims->sub;
  }
  auto limit = integerParameter(request.rawQuery, "limit", 1, kMaxLimit, kInvalidLimit);
  if (!limit) return http::throwBadReq(limit.error().message);
  auto entries = getCatalogueList(db, list, uuid, caller, limit->value_or(kDefaultEntries));
  if (!entries) return http::throwOkError(entries.error().message);
  return http::jsonAnswer(toJson(*entries));
}

http::Response getTopUsersRoute(store::Database& db, const http::Request& request,
                                ListenedEntity entity) {
  std::string_view uuid = request.pathVariable("uuid");
  if (uuid.empty()) return http::throwOkError("Invalid UUID");
  auto listeners = getTopUsersFor(db, entity, uuid, kListenerLimit);
  if (!listeners) return http::throwOkError(listeners.error().message);
  return http::jsonAnswer(toJson(*listeners));
}

}  // namespace tunelark::reads
