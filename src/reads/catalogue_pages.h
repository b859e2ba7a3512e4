// The catalogue's own pages: an artist's albums and tracks and an album's tracks, each with
// the site's listens and, for a caller who shows an access token, the caller's own; and the
// users who listened to an artist or an album most. Counted from the counts kept beside the
// listens, so a page costs what it lists, however many listens lie behind it.
//
// Stateless functions that only read, on the shared pool outside any transaction. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "reads/charts.h"
#include "store/database.h"

namespace tunelark::reads {

enum class CatalogueList { kArtistAlbums, kArtistTracks, kAlbumTracks };

struct CatalogueEntryPlays {
  std::string UUID;
  std::string Name;
  std::int64_t Plays = 0;                // every user's listens
  std::optional<std::int64_t> OwnPlays;  // the caller's, when the caller is known
};

// {"items": [{"uuid", "name", "plays"[, "own_plays"]}, ...]}; an empty list is [].
boost::json::object toJson(const std::vector<CatalogueEntryPlays>& entries);

// The entries of `list` for the artist or album `uuid`, most listened first (then by name and
// key), at most `limit`; OwnPlays filled when `caller` is given. An unknown UUID gives no
// entries. "Failed to fetch catalogue" when a statement fails (also for a text that is not a
// UUID), logged.
Result<std::vector<CatalogueEntryPlays>> getCatalogueList(store::Database& db, CatalogueList list,
                                                          std::string_view uuid,
                                                          const std::optional<std::string>& caller,
                                                          std::int64_t limit);

enum class ListenedEntity { kArtist, kAlbum };

// The `limit` users who listened to the artist (a listen once per artist of its track) or the
// album most, ties by user name, with Total the number of distinct listeners; as
// getTopUsersForTrackUUID, errors "Failed to fetch combined scrobbles".
Result<TopUserTrackResponse> getTopUsersFor(store::Database& db, ListenedEntity entity,
                                            std::string_view uuid, std::int64_t limit);

// GET /artists/{uuid}/albums, /artists/{uuid}/tracks, /albums/{uuid}/tracks with `limit`
// (1 to 1,000, default 100). A request that carries an "Authorization" header must carry a
// valid access token (401 "Invalid JWT Token" otherwise), whose subject is the caller.
http::Response getCatalogueListRoute(store::Database& db, const std::string& secret,
                                     const http::Request& request, CatalogueList list,
                                     WallTime now);

// GET /artists/{uuid}/top and /albums/{uuid}/top: the 10 top listeners, page 1.
http::Response getTopUsersRoute(store::Database& db, const http::Request& request,
                                ListenedEntity entity);

}  // namespace tunelark::reads
