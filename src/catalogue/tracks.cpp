/*
 * Finds or creates the catalogue row for a listened track inside the caller's transaction, and
 * reads a track back for display. insertTrack drives the writing half: lookUpTrack builds one
 * statement, chosenTrack turns its rows into candidates for the shared matching rules, and an
 * empty UUID in the returned record means a miss. A miss inserts the row, claims its keys and
 * writes its links; a match only updates identifiers. The display reads take the database instead
 * of a transaction, and loadExtraTrackInfo needs a record whose UUID is already set.
 */
#include "catalogue/tracks.h"

#include <fmt/format.h>

#include <charconv>

#include <boost/json/array.hpp>

#include "base/log.h"
#include "catalogue/detail.h"
#include "catalogue/match_rules.h"
#include "platform/crypto.h"
#include "store/transaction_retry.h"

namespace tunelark::catalogue {

namespace {

using store::Transaction;

// Column names reach SQL text only through this switch.
const char* columnName(TrackColumn col) {
  switch (col) {
    case TrackColumn::kMbid:
      return "mbid";
    case TrackColumn::kSpotifyId:
      return "spotify_id";
  }
  // Reached only by a value outside the enum; the switch has no default, so the function still
  // needs a return here.
  return "mbid";
}

// The columns both insert-time look-ups read, then whether the row was found by name (else by
// identifier) and, for a row found by name, the artist through whose link it was found.
constexpr const char* kLookupColumns =
    "BIN_TO_UUID(t.`uuid`, true), t.`name`, t.`desc`, t.`img`, t.`mbid`, t.`spotify_id`";

// The indexes follow the order of kLookupColumns, so a column added or moved there must be moved
// here too. The length is not among those columns: a matched track comes back with Length 0.
Track lookupRow(const store::Row& row) {
  Track track;
  track.UUID = row.text(0);
  track.Name = row.text(1);
  track.Desc = row.text(2);
  track.Img = row.text(3);
  track.MusicBrainzID = row.text(4);
  track.SpotifyID = row.text(5);
  return track;
}

// The candidate that the matching rule takes of a look-up's rows for a listen of `name` by
// `artists`.
Result<Track> chosenTrack(Result<store::QueryResult> result, std::string_view name,
                          std::span<const std::string> artists) {
  if (!result) {
    // A failed read is not a miss (see chosenRecord in artists.cpp).
    if (!store::isRetryableError(result.error())) {
      logLine("Error fetching tracks: " + result.error().message);
    }
    return result.error();
  }
  std::vector<Candidate> candidates;
  // Maps a candidate's index to its row in the result, since skipped rows make the two differ: if
  // row 0 is skipped and row 1 kept, candidate 0 is row 1 and `rows` holds {1}.
  std::vector<size_t> rows;
  for (size_t i = 0; i < result->rows.size(); ++i) {
    const auto& row = result->rows[i];
    const bool byName = row.integer(6).value_or(0) != 0;
    // The artist is compared as text, so the given UUIDs must be spelled as BIN_TO_UUID spells
    // them, in lower case.
    if (byName && !linksAGivenArtist(row.text(7), artists)) continue;
    // The candidate's uuid is a view into `result`, which must stay alive until the choice is
    // made. A track sharing two artists with the listen appears as two rows with the same UUID;
    // they rank level, and the first is kept.
    candidates.push_back(Candidate{row[0] ? std::string_view(*row[0]) : std::string_view(), byName,
                                   byName && sameStoredName(row.text(1), name), 0});
    rows.push_back(i);
  }
  auto chosen = chooseCandidate(candidates);
  if (!chosen) return Track{};
  return lookupRow(result->rows[rows[*chosen]]);
}

// Reserves (album, artist, name) for a new track, one row per artist. Tracks are matched
// by name, album and any one shared artist, so no two tracks may share such a triple; the
// primary key of track_keys makes the database refuse the second of two concurrent
// creations of the same track (duplicate key, or a wait and then a duplicate), and the
// caller's repeat of the transaction then matches the first.
Status claimTrackKeys(const Track& track, std::string_view album,
                      std::span<const std::string> artists, Transaction& tx) {
  // Without artists there is no triple to reserve, and a VALUES list without rows would not be
  // valid SQL.
  if (artists.empty()) return {};
  // One statement for all the rows: it fails whole on a duplicate, as the first refused row
  // of a row-by-row loop failed the transaction.
  std::string row = std::string("(UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), ") +
                    detail::kStoredName + ", UUID_TO_BIN(?, true))";
  // Four values per artist in the order of the row's placeholders, so two artists bind eight.
  // `artists` must hold no repeats: the same triple twice in this statement would collide with
  // itself, which is why insertTrack passes a distinct list.
  std::vector<store::SqlParam> params;
  params.reserve(artists.size() * 4);
  for (const auto& artist : artists) {
    params.insert(params.end(), {std::string(album), artist, track.Name, track.UUID});
  }
  auto result = tx.query("INSERT INTO `track_keys` (`album`, `artist`, `name`, `track`) VALUES " +
                             detail::placeholders(artists.size(), row),
                         params);
  if (!result) return result.error();
  return {};
}

// The rows of getTrackWithArtists, one per link to one of the artists; binds the album, the
// name and each artist.
std::string withArtistsSql(size_t artists) {
  // The constant 1 and the artist land in columns 6 and 7, which chosenTrack reads as found by
  // name and linked artist. `artists` must not be 0, because an empty IN list is a syntax error;
  // both callers return earlier in that case.
  return fmt::format(
      "SELECT {}, 1, CAST(BIN_TO_UUID(a.`artist`, true) AS BINARY) FROM `track_album` l "
      "JOIN `tracks` t ON t.`uuid` = l.`track` JOIN `track_artist` a ON a.`track` = t.`uuid` "
      "WHERE l.`album` = UUID_TO_BIN(?, true) AND t.`name` = {} AND a.`artist` IN ({})",
      kLookupColumns, detail::kStoredName, detail::placeholders(artists, "UUID_TO_BIN(?, true)"));
}

// The order is that of the placeholders in withArtistsSql: album, name, then the artists. Three
// artists give five values.
std::vector<store::SqlParam> withArtistsParams(std::string_view name,
                                               std::span<const std::string> artists,
                                               std::string_view album) {
  std::vector<store::SqlParam> params{std::string(album), std::string(name)};
  params.insert(params.end(), artists.begin(), artists.end());
  return params;
}

// Columns 6 and 7 are filled with 0 and an empty text so that this select has the same shape as
// withArtistsSql and the two can be joined by UNION ALL.
std::string byColSql(TrackColumn col) {
  return fmt::format("SELECT {}, 0, CAST('' AS BINARY) FROM `tracks` t WHERE t.`{}` = {}",
                     kLookupColumns, columnName(col), detail::kStoredId);
}

// The look-up by id and the one by name, album and artists as one statement: one round trip
// where a miss by id took two.
Result<Track> lookUpTrack(std::string_view name, std::string_view mbid, std::string_view spotifyId,
                          std::string_view album, std::span<const std::string> artists,
                          Transaction& tx) {
  auto byId = idLookup(mbid, spotifyId);
  if (!byId) return getTrackWithArtists(name, artists, album, tx);
  const TrackColumn col =
      byId->column == IdColumn::kMbid ? TrackColumn::kMbid : TrackColumn::kSpotifyId;
  // With no artists the name half could match nothing and its IN list would be empty, so the
  // identifier is looked up alone.
  if (artists.empty()) return getTrackByCol(col, byId->value, tx);
  // The identifier is bound first because its select stands first in the union. Both halves may
  // return rows: if the identifier finds track A and the name finds track B, chosenTrack takes A,
  // since a row found by identifier ranks first.
  std::vector<store::SqlParam> params{std::string(byId->value)};
  auto named = withArtistsParams(name, artists, album);
  params.insert(params.end(), named.begin(), named.end());
  return chosenTrack(
      tx.query(fmt::format("{} UNION ALL {}", byColSql(col), withArtistsSql(artists.size())),
               params),
      name, artists);
}

// Reads the leading digits and ignores the rest: "215000" gives 215000 and "12.5" gives 12. Empty,
// non-numeric or out-of-range text leaves the value at 0.
std::int64_t parseLength(const std::string& text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// Succeeds even when no row has this UUID, since the number of rows changed is not checked. The
// value is cut to the column's length by the statement, so the stored text can be shorter than
// `val`.
Status Track::updateTrack(TrackColumn col, std::string_view val, Transaction& tx) const {
  auto result =
      tx.query(fmt::format("UPDATE `tracks` SET `{}` = {} WHERE `uuid` = UUID_TO_BIN(?, true)",
                           columnName(col), detail::kStoredId),
               {std::string(val), UUID});
  if (!result) return result.error();
  return {};
}

Status Track::linkTrack(std::string_view album, std::span<const std::string> artists,
                        Transaction& tx) const {
  Status linked = linkTrackToAlbum(album, tx);
  if (!linked) return linked;
  return linkTrackToArtists(artists, tx);
}

// A plain INSERT: linking the same pair a second time is refused as a duplicate key, so this is
// for a track that has just been created.
Status Track::linkTrackToAlbum(std::string_view albumUuid, Transaction& tx) const {
  auto result = tx.query(
      "INSERT INTO `track_album` (`track`, `album`) "
      "VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))",
      {UUID, std::string(albumUuid)});
  if (!result) return result.error();
  return {};
}

Status Track::linkTrackToArtists(std::span<const std::string> artists, Transaction& tx) const {
  auto distinct = detail::distinctInOrder(artists);
  if (distinct.empty()) return {};
  std::vector<store::SqlParam> params;
  params.reserve(distinct.size() * 2);
  // Each artist adds the track and itself, so {a, b, a} becomes a, b and binds four values; half
  // of params.size() is then the number of rows.
  for (auto& artist : distinct) params.insert(params.end(), {UUID, std::move(artist)});
  auto result = tx.query(
      "INSERT INTO `track_artist` (`track`, `artist`) VALUES " +
          detail::placeholders(params.size() / 2, "(UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))"),
      params);
  if (!result) return result.error();
  return {};
}

Status Track::loadExtraTrackInfo(store::Database& db) {
  Status artists = getArtistsForTrack(db);
  if (!artists) return artists;
  return getAlbumsForTrack(db);
}

Status Track::getArtistsForTrack(store::Database& db) {
  auto links = db.query(
      "SELECT BIN_TO_UUID(`artist`, true) FROM `track_artist` WHERE `track` = UUID_TO_BIN(?, true)",
      {UUID});
  if (!links) {
    logLine("Failed to fetch artists for track: " + links.error().message);
    return Error{"Failed to fetch track"};
  }
  // Collected apart and moved into Artists only after every read has succeeded, so an error midway
  // leaves no partial list. Each artist costs one more query.
  std::vector<Artist> artists;
  for (const auto& row : links->rows) {
    if (!row[0]) {
      logLine("Failed to fetch track_artist: NULL artist");
      return Error{"Failed to fetch track"};
    }
    auto artist = getArtistByUUID(db, *row[0]);
    if (!artist) return artist.error();
    artists.push_back(std::move(*artist));
  }
  Artists = std::move(artists);
  return {};
}

Status Track::getAlbumsForTrack(store::Database& db) {
  auto links = db.query(
      "SELECT BIN_TO_UUID(`album`, true) FROM `track_album` WHERE `track` = UUID_TO_BIN(?, true)",
      {UUID});
  if (!links) {
    logLine("Failed to fetch album for track: " + links.error().message);
    return Error{"Failed to fetch track"};
  }
  // Same scheme as in getArtistsForTrack: Albums changes only once every linked album has been
  // read.
  std::vector<Album> albums;
  for (const auto& row : links->rows) {
    if (!row[0]) {
      logLine("Failed to fetch track_album: NULL album");
      return Error{"Failed to fetch track"};
    }
    auto album = getAlbumByUUID(db, *row[0]);
    if (!album) return album.error();
    albums.push_back(std::move(*album));
  }
  Albums = std::move(albums);
  return {};
}

boost::json::object toJson(const Track& track) {
  boost::json::object object;
  object["uuid"] = track.UUID;
  object["name"] = track.Name;
  object["length"] = track.Length;
  object["desc"] = track.Desc;
  object["img"] = track.Img;
  object["mbid"] = track.MusicBrainzID;
  object["spotify_id"] = track.SpotifyID;
  boost::json::array artists;
  for (const auto& artist : track.Artists) artists.push_back(toJson(artist));
  object["artists"] = std::move(artists);
  boost::json::array albums;
  for (const auto& album : track.Albums) albums.push_back(toJson(album));
  object["albums"] = std::move(albums);
  return object;
}

Result<Track> getTrackByCol(TrackColumn col, std::string_view val, Transaction& tx) {
  // Rows found by identifier carry 0 in column 6, so chosenTrack never consults the name or the
  // artists; empty ones are enough.
  return chosenTrack(tx.query(byColSql(col), {std::string(val)}), "", {});
}

Result<Track> getTrackWithArtists(std::string_view name, std::span<const std::string> artists,
                                  std::string_view album, Transaction& tx) {
  if (artists.empty()) return Track{};
  return chosenTrack(
      tx.query(withArtistsSql(artists.size()), withArtistsParams(name, artists, album)), name,
      artists);
}

// The record is filled before the statement runs and keeps the values as given. After a failure it
// therefore holds a UUID that has no row, and after a success a 600-character name is whole in the
// record but cut to 512 in the table.
Status insertNewTrack(Track& record, std::string_view name, std::int64_t length,
                      std::string_view mbid, std::string_view spotifyId, Transaction& tx) {
  record.UUID = platform::newUUID();
  record.Name = name;
  record.Length = length;
  record.MusicBrainzID = mbid;
  record.SpotifyID = spotifyId;
  auto result =
      tx.query(fmt::format("INSERT INTO `tracks` (`uuid`, `name`, `length`, `mbid`, `spotify_id`) "
                           "VALUES (UUID_TO_BIN(?, true), {0}, ?, {1}, {1})",
                           detail::kStoredName, detail::kStoredId),
               {record.UUID, record.Name, record.Length, record.MusicBrainzID, record.SpotifyID});
  if (!result) return result.error();
  return {};
}

Result<Track> insertTrack(std::string_view name, std::int64_t length, std::string_view mbid,
                          std::string_view spotifyId, std::string_view album,
                          std::span<const std::string> artists, Transaction& tx) {
  constexpr const char* kFailed = "Failed to insert track";
  auto found = lookUpTrack(name, mbid, spotifyId, album, artists, tx);
  if (!found) return found.error().withMessage(kFailed);
  Track track = std::move(*found);

  if (track.UUID.empty()) {
    // The track row, its keys and its links are separate statements. An error after the first
    // leaves the earlier ones pending in the transaction, so the caller must roll back rather than
    // commit.
    Status inserted = insertNewTrack(track, name, length, mbid, spotifyId, tx);
    // Claimed before the links are written, so a concurrent creation of the same track ends the
    // attempt here.
    if (inserted) inserted = claimTrackKeys(track, album, detail::distinctInOrder(artists), tx);
    if (!inserted) return inserted.error().withMessage(kFailed);
    Status linked = track.linkTrack(album, artists, tx);
    if (!linked) return linked.error().withMessage("Unable to link tracks!");
    return track;
  }

  // Only fields that need a change are listed, so a listen repeating the stored identifiers runs
  // no UPDATE. With a stored Spotify id, no stored MusicBrainz id, and only a MusicBrainz id
  // given, the list is just kMbid. It is computed before the loop, so changing `track` in the body
  // does not affect it.
  for (MatchField field : writtenOnMatch(
           RowKind::kTrack, {track.MusicBrainzID, track.SpotifyID, ""}, {mbid, spotifyId, ""})) {
    const bool isMbid = field == MatchField::kMbid;
    const std::string_view given = isMbid ? mbid : spotifyId;
    (isMbid ? track.MusicBrainzID : track.SpotifyID) = given;
    Status updated =
        track.updateTrack(isMbid ? TrackColumn::kMbid : TrackColumn::kSpotifyId, given, tx);
    // A conflict with another transaction must reach the caller, who has to repeat the whole
    // transaction. Any other failed update leaves the match standing, and the loop goes on to the
    // next field.
    if (!updated && store::isRetryableError(updated.error())) {
      return updated.error().withMessage(kFailed);
    }
  }
  return track;
}

// The left joins keep a track that has no album. With several albums, LIMIT 1 without an ORDER BY
// leaves open which of them supplies the description and UUID.
Result<Track> getTrackByUUID(store::Database& db, std::string_view uuid) {
  auto result = db.query(
      "SELECT BIN_TO_UUID(t.`uuid`, true), t.`name`, t.`length`, t.`mbid`, t.`spotify_id`, "
      "a.`desc`, BIN_TO_UUID(a.`uuid`, true) FROM `tracks` t "
      "LEFT JOIN `track_album` l ON l.`track` = t.`uuid` "
      "LEFT JOIN `albums` a ON a.`uuid` = l.`album` "
      "WHERE t.`uuid` = UUID_TO_BIN(?, true) LIMIT 1",
      {std::string(uuid)});
  // A failed query and an unknown UUID give the caller the same error; only the printed line tells
  // them apart.
  if (!result || result->rows.empty()) {
    printLine(result ? "sql: no rows in result set" : result.error().message);
    return Error{"Invalid UUID"};
  }
  const auto& row = result->rows.front();
  Track track;
  track.UUID = row.text(0);
  track.Name = row.text(1);
  track.Length = parseLength(row.text(2));
  track.MusicBrainzID = row.text(3);
  track.SpotifyID = row.text(4);
  track.Desc = row.text(5);
  track.Img = row.text(6);
  return track;
}

}  // namespace tunelark::catalogue
