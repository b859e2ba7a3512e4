// The public chart and catalogue reads: a user's 14 most played artists and tracks, the users
// who played a track most, and single artists, albums and tracks for display.
//
// Stateless functions that only read, on the shared pool and outside any transaction. Every
// answer is counted afresh by the database; nothing is cached. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "store/database.h"

namespace tunelark::reads {

// One chart entry. Img names the entry's artwork file: an artist's own UUID, a track's album
// UUID.
struct TopArtist {
  std::string UUID;
  std::string Name;
  std::string Img;
  std::int64_t Plays = 0;
};
using TopTrack = TopArtist;

// Entries by rank, 1 for the most played.
struct TopArtists {
  std::map<int, TopArtist> Artists;
};
struct TopTracks {
  std::map<int, TopTrack> Tracks;
};

struct TopUserTrackResponseItem {
  std::string UserUUID;
  std::int64_t Count = 0;  // the user's scrobbles of the track
  std::string UserName;
};

struct TopUserTrackResponseMeta {
  std::int64_t Count = 0;  // items in this answer
  std::int64_t Total = 0;  // distinct listeners of the track
  std::int64_t Page = 0;   // as asked; selects nothing
};

struct TopUserTrackResponse {
  TopUserTrackResponseMeta Meta;
  std::vector<TopUserTrackResponseItem> Items;
};

// JSON in field order. The rank maps become objects whose member names are the decimal ranks
// in ascending text order ("1", "10", ..., "14", "2", ...); an empty listener list is null.
boost::json::object toJson(const TopArtists& chart);
boost::json::object toJson(const TopTracks& chart);
boost::json::object toJson(const TopUserTrackResponse& response);

// The user's 14 most played artists. A scrobble of a track with several artists counts once
// for each. Equal counts come in a fixed order (by key). No scrobbles (or no such user):
// an empty map. "Failed to fetch top artist" when the statement fails (also for a text that
// is not a UUID), "Failed to fetch artist" for a row that cannot be read; causes logged.
Result<TopArtists> getTopArtists(store::Database& db, std::string_view userUuid);

// The user's 14 most played tracks that have an album. A track on several albums counts each
// scrobble once per album and shows the album with the smallest UUID (text form) in Img.
// Errors as getTopArtists with "Failed to fetch top tracks" and "Failed to fetch track".
Result<TopTracks> getTopTracks(store::Database& db, std::string_view userUuid);

// The `limit` users who played the track most (ties by user name), active or not, with Total
// the number of distinct listeners. A track without scrobbles answers no items and Total 0.
// "Failed to fetch combined scrobbles" when a statement fails (also for a text that is not a
// UUID) or a row cannot be read; causes logged.
Result<TopUserTrackResponse> getTopUsersForTrackUUID(store::Database& db,
                                                     std::string_view trackUUID, std::int64_t limit,
                                                     std::int64_t page);

// The handlers of the public chart and look-up routes. Each reads the path variable `uuid`
// ("Invalid UUID" when empty) and answers the operation's error text with status 200.
// `now` places the periods a request names (this week, ...).
http::Response getArtists(store::Database& db, const http::Request& request, WallTime now);
http::Response getTracks(store::Database& db, const http::Request& request, WallTime now);
http::Response getArtist(store::Database& db, const http::Request& request);
http::Response getAlbum(store::Database& db, const http::Request& request);
http::Response getTrack(store::Database& db, const http::Request& request);
http::Response getTopUsersForTrack(store::Database& db, const http::Request& request);

}  // namespace tunelark::reads
