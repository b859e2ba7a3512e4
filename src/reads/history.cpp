#include "reads/history.h"

#include <boost/json/array.hpp>

#include "base/log.h"
#include "http/json.h"
#include "http/responses.h"
#include "reads/history_pages.h"
#include "reads/read_statements.h"

namespace tunelark::reads {
namespace {

constexpr std::int64_t kHistoryLimit = 100;
constexpr std::int64_t kProfileLimit = 10;
constexpr const char* kFetchFailure = "Failed to fetch scrobbles";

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
  auto total = store::getDbCount(db, sql::scrobbleCount(), user);
  if (!total) {
    logf("Failed to fetch scrobble count: {}", total.error().message);
    return Error{kFetchFailure};
  }

  auto rows = db.query(sql::history(), {std::string(userUuid), limit, limit});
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

http::Response getScrobbles(store::Database& db, const http::Request& request,
                            const accounts::CustomClaims& /*claims*/, const std::string& reqUser) {
  if (wantsScrobblePage(request)) return getScrobblePageRoute(db, request, reqUser);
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
