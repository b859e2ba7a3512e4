// A user's listening history and public profile: each stored listen joined with its track,
// one of the track's artists and each of its albums, newest first, with the count of all the
// user's listens beside it.
//
// Stateless functions that only read, on the shared pool and outside any transaction, so a
// listen whose ingest transaction has not committed is not seen. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/login_tokens.h"
#include "accounts/users.h"
#include "base/result.h"
#include "http/message.h"
#include "store/database.h"
#include "store/sql_time.h"

namespace tunelark::reads {

// A reference to a catalogue entry.
struct ScrobbleTrackItem {
  std::string UUID;
  std::string Name;
};

// One history item: a listen paired with one album of its track. A track on two albums gives
// two items for one listen. The artist is the track's artist with the smallest UUID (in its
// text form) when it has several.
struct ScrobbleResponseItem {
  std::string UUID;
  store::TimePoint Timestamp{};
  ScrobbleTrackItem Artist;
  std::string Album;
  ScrobbleTrackItem Track;
  std::string Source;
};

struct ScrobbleResponseMeta {
  std::int64_t Count = 0;  // items in this answer
  std::int64_t Total = 0;  // the user's stored listens, with or without items
  std::int64_t Page = 0;   // as asked; selects nothing
};

struct ScrobbleResponse {
  ScrobbleResponseMeta Meta;
  std::vector<ScrobbleResponseItem> Items;
};

struct ProfileResponse {
  std::string UUID;
  std::string Username;
  std::vector<ScrobbleResponseItem> Scrobbles;
};

// JSON with every key present in field order; an empty item list is written as null.
boost::json::object toJson(const ScrobbleResponseItem& item);
boost::json::object toJson(const ScrobbleResponse& response);
boost::json::object toJson(const ProfileResponse& profile);

// At most `limit` history items of the user, newest listen first (ties by listen UUID, then by
// album UUID), and the count of all the user's listens. A listen whose track lacks an artist
// or an album gives no item but counts in Total. A UUID that no account has gives no items
// and Total 0. Every failure, including a text that is not a UUID, is logged and gives
// "Failed to fetch scrobbles".
Result<ScrobbleResponse> getScrobblesForUser(store::Database& db, std::string_view userUuid,
                                             std::int64_t limit, std::int64_t page);

// The account's UUID, name and its 10 newest history items; the error of
// getScrobblesForUser unchanged.
Result<ProfileResponse> getProfileForUser(store::Database& db, const accounts::User& user);

// GET /user/{uuid}/scrobbles behind the access-token guard: the 100 newest items of the user
// the path names. Whether the caller may see them is the route's (accounts/visibility.h).
http::Response getScrobbles(store::Database& db, const http::Request& request,
                            const accounts::CustomClaims& claims, const std::string& reqUser);

// GET /profile/{username}: public; active accounts only ("Invalid Username" otherwise).
http::Response getProfile(store::Database& db, const http::Request& request);

}  // namespace tunelark::reads
