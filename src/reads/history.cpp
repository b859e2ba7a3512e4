#include "reads/history.h"

#include <boost/json/array.hpp>

#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/uuid_order.h"

namespace tunelark::reads {
namespace {

constexpr std::int64_t kHistoryLimit = 100;
constexpr std::int64_t kProfileLimit = 10;
constexpr const char* kFetchFailure = "Failed to fetch scrobbles";

// The newest `limit` listens that yield at least one item are picked first, on the index
// (user, created_at) read backwards, and only they are joined with their albums: each gives
// one item or more, so the first `limit` items are among them. Joining and grouping all of a
// user's listens before sorting would cost time in proportion to the whole history. No GROUP
// BY is needed: (track, album) is the key of track_album, so a listen meets each album once,
// and the correlated subquery names exactly one artist. The statement is therefore valid
// with ONLY_FULL_GROUP_BY on or off. BIN_TO_UUID runs on the answered rows only.
const std::string& historyStatement() {
  static const std::string statement =
      "SELECT BIN_TO_UUID(`listen`.`uuid`, true), `listen`.`created_at`, "
      "BIN_TO_UUID(`artists`.`uuid`, true), `artists`.`name`, `albums`.`name`, "
      "BIN_TO_UUID(`tracks`.`uuid`, true), `tracks`.`name`, `listen`.`source` "
      "FROM ("
      " SELECT `scrobbles`.`uuid`, `scrobbles`.`created_at`, `scrobbles`.`track`,"
      " `scrobbles`.`source` FROM `scrobbles`"
      " JOIN `users` ON `users`.`uuid` = `scrobbles`.`user`"
      " JOIN `tracks` ON `tracks`.`uuid` = `scrobbles`.`track`"
      " WHERE `scrobbles`.`user` = UUID_TO_BIN(?, true)"
      " AND (SELECT `track_artist`.`artist` FROM `track_artist`"
      " JOIN `artists` ON `artists`.`uuid` = `track_artist`.`artist`"
      " WHERE `track_artist`.`track` = `scrobbles`.`track` LIMIT 1) IS NOT NULL"
      " AND (SELECT `track_album`.`album` FROM `track_album`"
      " JOIN `albums` ON `albums`.`uuid` = `track_album`.`album`"
      " WHERE `track_album`.`track` = `scrobbles`.`track` LIMIT 1) IS NOT NULL"
      " ORDER BY `scrobbles`.`created_at` DESC, `scrobbles`.`uuid` DESC LIMIT ?"
      ") AS `listen` "
      "JOIN `tracks` ON `tracks`.`uuid` = `listen`.`track` "
      "JOIN `track_album` ON `track_album`.`track` = `listen`.`track` "
      "JOIN `albums` ON `albums`.`uuid` = `track_album`.`album` "
      "JOIN `artists` ON `artists`.`uuid` = ("
      " SELECT `track_artist`.`artist` FROM `track_artist`"
      " JOIN `artists` AS `linked` ON `linked`.`uuid` = `track_artist`.`artist`"
      " WHERE `track_artist`.`track` = `listen`.`track`"
      " ORDER BY " +
      uuidTextOrder("`track_artist`.`artist`") +
      " LIMIT 1) "
      "ORDER BY `listen`.`created_at` DESC, `listen`.`uuid` DESC, " +
      uuidTextOrder("`track_album`.`album`") + " LIMIT ?";
  return statement;
}

boost::json::value itemsJson(const std::vector<ScrobbleResponseItem>& items) {
  if (items.empty()) return nullptr;
  boost::json::array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(toJson(item));
  return array;
}

boost::json::object referenceJson(const ScrobbleTrackItem& reference) {
  boost::json::object object;
  object["uuid"] = reference.UUID;
  object["name"] = reference.Name;
  return object;
}

}  // namespace

boost::json::object toJson(const ScrobbleResponseItem& item) {
  boost::json::object object;
  object["uuid"] = item.UUID;
  object["time"] = http::formatTime(item.Timestamp);
  object["artist"] = referenceJson(item.Artist);
  object["album"] = item.Album;
  object["track"] = referenceJson(item.Track);
  object["source"] = item.Source;
  return object;
}

boost::json::object toJson(const ScrobbleResponse& response) {
  boost::json::object meta;
  meta["count"] = response.Meta.Count;
  meta["total"] = response.Meta.Total;
  meta["page"] = response.Meta.Page;
  boost::json::object object;
  object["meta"] = std::move(meta);
  object["items"] = itemsJson(response.Items);
  return object;
}

boost::json::object toJson(const ProfileResponse& profile) {
  boost::json::object object;
  object["uuid"] = profile.UUID;
  object["username"] = profile.Username;
  object["scrobbles"] = itemsJson(profile.Scrobbles);
  return object;
}

Result<ScrobbleResponse> getScrobblesForUser(store::Database& db, std::string_view userUuid,
                                             std::int64_t limit, std::int64_t page) {
  const store::SqlParam user[] = {std::string(userUuid)};
  auto total = store::getDbCount(
      db, "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true) ", user);
  if (!total) {
    logf("Failed to fetch scrobble count: {}", total.error().message);
    return Error{kFetchFailure};
  }

  auto rows = db.query(historyStatement(), {std::string(userUuid), limit, limit});
  if (!rows) {
    logf("Failed to fetch scrobbles: {}", rows.error().message);
    return Error{kFetchFailure};
  }

  ScrobbleResponse response;
  response.Items.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto time = store::parseSqlTime(row.text(1));
    bool complete = row.values.size() == 8 && time.has_value();
    for (size_t column = 0; complete && column < row.values.size(); ++column) {
      complete = row[column].has_value();
    }
    if (!complete) {
      logf("Failed to fetch scrobbles: unreadable row (created_at \"{}\")", row.text(1));
      return Error{kFetchFailure};
    }
    response.Items.push_back(ScrobbleResponseItem{
        .UUID = row.text(0),
        .Timestamp = *time,
        .Artist = {row.text(2), row.text(3)},
        .Album = row.text(4),
        .Track = {row.text(5), row.text(6)},
        .Source = row.text(7),
    });
  }
  response.Meta = {static_cast<std::int64_t>(response.Items.size()), *total, page};
  return response;
}

Result<ProfileResponse> getProfileForUser(store::Database& db, const accounts::User& user) {
  auto history = getScrobblesForUser(db, user.UUID, kProfileLimit, 1);
  if (!history) return history.error();
  return ProfileResponse{user.UUID, user.Username, std::move(history->Items)};
}

http::Response getScrobbles(store::Database& db, const http::Request& /*request*/,
                            const accounts::CustomClaims& /*claims*/, const std::string& reqUser) {
  auto history = getScrobblesForUser(db, reqUser, kHistoryLimit, 1);
  if (!history) return http::throwOkError(kFetchFailure);
  return http::jsonAnswer(toJson(*history));
}

http::Response getProfile(store::Database& db, const http::Request& request) {
  std::string_view username = request.pathVariable("username");
  if (username.empty()) return http::throwOkError("Invalid Username");
  auto user = accounts::getUserByUsername(db, username);
  if (!user) return http::throwOkError(user.error().message);
  auto profile = getProfileForUser(db, *user);
  if (!profile) return http::throwOkError(profile.error().message);
  return http::jsonAnswer(toJson(*profile));
}

}  // namespace tunelark::reads
