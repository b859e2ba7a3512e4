// The shared catalogue's tracks: insert-or-match by MusicBrainz id, Spotify id, or name
// together with a shared artist and the album; the track's links to its album and artists,
// written only when the track is created; and the read of one track for display with its
// artists and albums.
//
// Stateless functions, safe from any thread. insertTrack and its building blocks run on the
// caller's transaction and never commit or roll it back; the display reads use the shared
// pool. As for artists and albums, conflicts with concurrent transactions end the operation
// with the database's error number kept in Error::code, so that the caller can repeat the
// whole transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "catalogue/artists.h"
#include "store/database.h"

namespace tunelark::catalogue {

// The columns a track is looked up by and that insert-or-match updates.
enum class TrackColumn { kMbid, kSpotifyId };

struct Track {
  std::string UUID;
  std::string Name;
  std::int64_t Length = 0;
  // From the look-ups of insertTrack, the track's own columns; from getTrackByUUID, the
  // album's description and the album's UUID (which names the album's artwork file).
  std::string Desc;
  std::string Img;
  std::string MusicBrainzID;
  std::string SpotifyID;
  std::vector<Artist> Artists;
  std::vector<Album> Albums;

  // Sets one column of the row with this record's UUID; the record is not changed.
  Status updateTrack(TrackColumn col, std::string_view val, store::Transaction& tx) const;

  // linkTrackToAlbum, then linkTrackToArtists; the first error.
  Status linkTrack(std::string_view album, std::span<const std::string> artists,
                   store::Transaction& tx) const;
  Status linkTrackToAlbum(std::string_view albumUuid, store::Transaction& tx) const;
  // One track_artist row per distinct artist UUID, all in one statement; on failure none.
  Status linkTrackToArtists(std::span<const std::string> artists, store::Transaction& tx) const;

  // getArtistsForTrack, then getAlbumsForTrack; the first error. On failure the list being
  // read is left as it was.
  Status loadExtraTrackInfo(store::Database& db);
  // Artists: every linked artist read with getArtistByUUID. "Failed to fetch track" when the
  // links cannot be read; a linked artist without a row gives that read's "Invalid UUID".
  Status getArtistsForTrack(store::Database& db);
  // Albums: every linked album read with getAlbumByUUID. "Failed to fetch track" when the
  // links cannot be read; an album that cannot be read gives "Invalid UUID".
  Status getAlbumsForTrack(store::Database& db);
};

// The record as a JSON object: "uuid", "name", "length", "desc", "img", "mbid",
// "spotify_id", "artists", "albums", in that order; the lists are arrays, empty when empty.
boost::json::object toJson(const Track& track);

// UUID, name, desc, img, mbid and Spotify id of the track whose `col` equals `val` (of several,
// the one the matching rule takes, catalogue/match_rules.h). No row gives an
// empty record; a failed read returns the database's error, logged "Error fetching tracks:
// <cause>" unless it is a conflict with a concurrent transaction.
Result<Track> getTrackByCol(TrackColumn col, std::string_view val, store::Transaction& tx);

// The same columns of the track named `name` that is linked to `album` and to at least one of
// `artists` (of several, the one the matching rule takes). An empty `artists` matches nothing.
// Misses and failures as above.
Result<Track> getTrackWithArtists(std::string_view name, std::span<const std::string> artists,
                                  std::string_view album, store::Transaction& tx);

// Gives the record a new random UUID and the given values, then inserts the row. Returns the
// database error, if any.
Status insertNewTrack(Track& record, std::string_view name, std::int64_t length,
                      std::string_view mbid, std::string_view spotifyId, store::Transaction& tx);

// Matches the track by `mbid` if given, else by `spotifyId` if given, then by name, album and
// a shared artist; creates and links it when nothing matches. On a match a given non-empty
// `mbid` or `spotifyId` replaces a different stored one.
// REQUIRES: `album` and `artists` are UUIDs that the catalogue returned.
// Fails with "Failed to insert track" when the new row cannot be inserted (or another
// request is creating the same track at this moment) and with "Unable to link tracks!" when
// a link cannot be written.
Result<Track> insertTrack(std::string_view name, std::int64_t length, std::string_view mbid,
                          std::string_view spotifyId, std::string_view album,
                          std::span<const std::string> artists, store::Transaction& tx);

// The track with that UUID and one of its albums' description and UUID in Desc and Img (empty
// without an album); Artists and Albums stay empty. Any failure writes its text as one line
// on standard output and gives "Invalid UUID".
Result<Track> getTrackByUUID(store::Database& db, std::string_view uuid);

}  // namespace tunelark::catalogue
