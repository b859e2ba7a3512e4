// The shared catalogue's artists and albums: insert-or-match by MusicBrainz id, Spotify id or
// name, the fill-in (artists) and replace (albums) rules for identifiers, album-to-artist
// links written when an album is created, and the reads by UUID for display.
//
// Artists and albums are twins: same fields, same look-up order, same statements on their
// own tables. Every function is stateless and safe from any thread. The insert-or-match
// functions run all their statements on the caller's transaction and never commit or roll
// it back; the reads by UUID use the shared pool outside any transaction.
//
// Conflicts with concurrent transactions (a duplicate key when two requests create the same
// row, a deadlock, a lock wait time-out) are never swallowed: they end the operation with its
// usual error text and the database's error number in Error::code, so that the caller can
// repeat the whole transaction (store/transaction_retry.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::catalogue {

// The columns an artist or album is looked up by.
enum class LookupColumn { kMbid, kSpotifyId, kName };
// The columns that insert-or-match writes after a row exists.
enum class UpdateColumn { kMbid, kSpotifyId, kImg };

struct Artist {
  std::string UUID;
  std::string Name;
  std::string Desc;
  std::string Img;
  std::string MusicBrainzID;
  std::string SpotifyID;

  // Sets one column of the row with this record's UUID; the record itself is not changed.
  // Returns the database error, if any.
  Status updateArtist(UpdateColumn col, std::string_view val, store::Transaction& tx) const;
};

struct Album {
  std::string UUID;
  std::string Name;
  std::string Desc;
  std::string Img;
  std::string MusicBrainzID;
  std::string SpotifyID;

  // Sets one column of the row with this record's UUID; the record itself is not changed.
  // Returns the database error, if any.
  Status updateAlbum(UpdateColumn col, std::string_view val, store::Transaction& tx) const;

  // Inserts one album_artist row per distinct artist UUID, all in one statement: on failure
  // none is written and the database's error is returned. A repeated UUID is linked once.
  Status linkAlbumToArtists(std::span<const std::string> artists, store::Transaction& tx) const;
};

// The record as a JSON object with the keys "uuid", "name", "desc", "img", "mbid",
// "spotify_id", in that order, every one always present.
boost::json::object toJson(const Artist& artist);
boost::json::object toJson(const Album& album);

// The first row whose column `col` equals `val`; no row gives an empty record (empty UUID).
// A failed read returns the database's error (its kind and number kept), logged as "Error
// fetching artists: <cause>" unless it is a conflict with a concurrent transaction.
Result<Artist> getArtistByCol(LookupColumn col, std::string_view val, store::Transaction& tx);
Result<Album> getAlbumByCol(LookupColumn col, std::string_view val, store::Transaction& tx);

// Gives the record a new random UUID and the given values, then inserts the row. The record
// is filled also when the insert fails. Returns the database error, if any.
Status insertNewArtist(Artist& record, std::string_view name, std::string_view mbid,
                       std::string_view spotifyId, std::string_view img, store::Transaction& tx);
Status insertNewAlbum(Album& record, std::string_view name, std::string_view mbid,
                      std::string_view spotifyId, std::string_view img, store::Transaction& tx);

// Matches the artist by `mbid` if given, else by `spotifyId` if given, then by `name`, and
// creates it when nothing matches. Missing identifiers and `img` of a matched row are filled
// in; a stored non-empty value is never replaced. Returns the row's values after the call.
// Fails with "Failed to insert artist" (cause logged) when the new row cannot be inserted.
Result<Artist> insertArtist(std::string_view name, std::string_view mbid,
                            std::string_view spotifyId, std::string_view img,
                            store::Transaction& tx);

// Matches the album as insertArtist matches an artist (by name alone: its artists play no
// part). A new album is linked to `artists`; a matched one never gains links. A given
// non-empty `mbid` or `spotifyId` replaces a different stored one; `img` is only filled in.
// Fails with "Failed to insert album" when the new row cannot be inserted and with "Unable
// to link albums!" when a link cannot be written.
Result<Album> insertAlbum(std::string_view name, std::string_view mbid, std::string_view spotifyId,
                          std::span<const std::string> artists, std::string_view img,
                          store::Transaction& tx);

// The artist with that UUID. "Invalid UUID" when no row has it; any other failure (a text
// that is not a UUID, a database error) gives an empty record and no error.
Result<Artist> getArtistByUUID(store::Database& db, std::string_view uuid);

// The album with that UUID. "Invalid UUID" for every failure.
Result<Album> getAlbumByUUID(store::Database& db, std::string_view uuid);

}  // namespace tunelark::catalogue
