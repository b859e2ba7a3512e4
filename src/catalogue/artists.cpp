#include "catalogue/artists.h"

#include <fmt/format.h>

#include "base/log.h"
#include "catalogue/detail.h"
#include "catalogue/match_rules.h"
#include "platform/crypto.h"
#include "store/transaction_retry.h"

namespace tunelark::catalogue {

namespace {

using store::SqlParam;
using store::Transaction;

// What differs between the two tables; everything else is shared by the templates below.
struct Table {
  const char* name;
  const char* fetchFailure;
};

constexpr Table kArtists{"artists", "Error fetching artists: "};
constexpr Table kAlbums{"albums", "Error fetching albums: "};

template <class Record>
constexpr const Table& tableOf();
template <>
constexpr const Table& tableOf<Artist>() {
  return kArtists;
}
template <>
constexpr const Table& tableOf<Album>() {
  return kAlbums;
}

// Column names reach SQL text only through these two switches.
const char* columnName(LookupColumn col) {
  switch (col) {
    case LookupColumn::kMbid:
      return "mbid";
    case LookupColumn::kSpotifyId:
      return "spotify_id";
    case LookupColumn::kName:
      return "name";
  }
  return "name";
}

// How an update binds its value: identifiers cut as on insert, so that the stored id is the
// one a later look-up of the same long id finds. An image address too long for its column
// fails the update, whose failure the callers ignore.
const char* storedValue(UpdateColumn col) {
  return col == UpdateColumn::kImg ? "?" : detail::kStoredId;
}

const char* columnName(UpdateColumn col) {
  switch (col) {
    case UpdateColumn::kMbid:
      return "mbid";
    case UpdateColumn::kSpotifyId:
      return "spotify_id";
    case UpdateColumn::kImg:
      return "img";
  }
  return "img";
}

constexpr const char* kSelectColumns =
    "BIN_TO_UUID(`uuid`, true), `name`, `desc`, `img`, `mbid`, `spotify_id`";

template <class Record>
Record fromRow(const store::Row& row) {
  return Record{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5)};
}

template <class Record>
boost::json::object recordJson(const Record& record) {
  boost::json::object object;
  object["uuid"] = record.UUID;
  object["name"] = record.Name;
  object["desc"] = record.Desc;
  object["img"] = record.Img;
  object["mbid"] = record.MusicBrainzID;
  object["spotify_id"] = record.SpotifyID;
  return object;
}

// Every look-up reads its candidate rows with two more columns: whether the row was found by
// name (else by identifier) and its name's variant; the rule of catalogue/match_rules.h then
// takes one of them.
std::string byNameSql(const Table& table) {
  return fmt::format("SELECT {}, 1, `name_variant` FROM `{}` WHERE `name` = {}", kSelectColumns,
                     table.name, detail::kStoredName);
}

std::string byIdSql(const Table& table, LookupColumn col) {
  return fmt::format("SELECT {}, 0, 0 FROM `{}` WHERE `{}` = {}", kSelectColumns, table.name,
                     columnName(col), detail::kStoredId);
}

// The candidate that the matching rule takes of a look-up's rows for `name`.
template <class Record>
Result<Record> chosenRecord(Result<store::QueryResult> result, std::string_view name) {
  const Table& table = tableOf<Record>();
  if (!result) {
    // A failed read is not a miss: taken as one, it leads to an insert of a row that may
    // exist, or to statements on a transaction whose connection is gone.
    if (!store::isRetryableError(result.error())) {
      logLine(table.fetchFailure + result.error().message);
    }
    return result.error();
  }
  std::vector<Candidate> candidates;
  candidates.reserve(result->rows.size());
  for (const auto& row : result->rows) {
    const bool byName = row.integer(6).value_or(0) != 0;
    candidates.push_back(Candidate{row[0] ? std::string_view(*row[0]) : std::string_view(), byName,
                                   byName && sameStoredName(row.text(1), name),
                                   row.integer(7).value_or(0)});
  }
  auto chosen = chooseCandidate(candidates);
  if (!chosen) return Record{};
  return fromRow<Record>(result->rows[*chosen]);
}

template <class Record>
Result<Record> getByCol(LookupColumn col, std::string_view val, Transaction& tx) {
  const Table& table = tableOf<Record>();
  const std::string sql = col == LookupColumn::kName ? byNameSql(table) : byIdSql(table, col);
  return chosenRecord<Record>(tx.query(sql, {std::string(val)}), val);
}

template <class Record>
Status insertNew(Record& record, std::string_view name, std::string_view mbid,
                 std::string_view spotifyId, std::string_view img, Transaction& tx) {
  record.UUID = platform::newUUID();
  record.Name = name;
  record.MusicBrainzID = mbid;
  record.SpotifyID = spotifyId;
  record.Img = img;
  std::string sql = fmt::format(
      "INSERT INTO `{0}` (`uuid`, `name`, `mbid`, `spotify_id`, `img`) "
      "VALUES (UUID_TO_BIN(?, true), {1}, {2}, {2}, {3})",
      tableOf<Record>().name, detail::kStoredName, detail::kStoredId, detail::kStoredImage);
  auto result = tx.query(sql, {record.UUID, record.Name, record.MusicBrainzID, record.SpotifyID,
                               record.Img, record.Img});
  if (!result) return result.error();
  return {};
}

template <class Record>
Status update(const Record& record, UpdateColumn col, std::string_view val, Transaction& tx) {
  std::string sql = fmt::format("UPDATE `{}` SET `{}` = {} WHERE `uuid` = UUID_TO_BIN(?, true)",
                                tableOf<Record>().name, columnName(col), storedValue(col));
  auto result = tx.query(sql, {std::string(val), record.UUID});
  if (!result) return result.error();
  return {};
}

// Steps 1 to 3 of insert-or-match, shared by both tables. The rows found by identifier and
// those found by name travel as one statement: one round trip instead of two whenever the
// identifier misses.
template <class Record>
Result<Record> lookUp(std::string_view name, std::string_view mbid, std::string_view spotifyId,
                      Transaction& tx) {
  auto byId = idLookup(mbid, spotifyId);
  if (!byId) return getByCol<Record>(LookupColumn::kName, name, tx);
  const Table& table = tableOf<Record>();
  const LookupColumn idColumn =
      byId->column == IdColumn::kMbid ? LookupColumn::kMbid : LookupColumn::kSpotifyId;
  std::string sql = fmt::format("{} UNION ALL {}", byIdSql(table, idColumn), byNameSql(table));
  return chosenRecord<Record>(tx.query(sql, {std::string(byId->value), std::string(name)}), name);
}

// A fill-in writes only while the stored value is still empty. The look-up that found the
// record read the transaction's snapshot, and another transaction may have filled the
// column since (or the artwork import marked the image "pending"); their value stays.
template <class Record>
Status fillIn(const Record& record, UpdateColumn col, std::string_view val, Transaction& tx) {
  std::string sql = fmt::format(
      "UPDATE `{0}` SET `{1}` = {2} "
      "WHERE `uuid` = UUID_TO_BIN(?, true) AND COALESCE(`{1}`, '') = ''",
      tableOf<Record>().name, columnName(col), storedValue(col));
  auto result = tx.query(sql, {std::string(val), record.UUID});
  if (!result) return result.error();
  return {};
}

// Writes into the record and its row what the matching rule says a match writes. An update's
// own failure does not fail the caller, except a conflict with a concurrent transaction,
// which is returned so that the transaction can be repeated.
template <class Record>
Status writeOnMatch(Record& record, RowKind kind, std::string_view mbid, std::string_view spotifyId,
                    std::string_view img, Transaction& tx) {
  const auto fields = writtenOnMatch(kind, {record.MusicBrainzID, record.SpotifyID, record.Img},
                                     {mbid, spotifyId, img});
  for (MatchField field : fields) {
    auto [value, given, col] =
        field == MatchField::kMbid ? std::tuple{&record.MusicBrainzID, mbid, UpdateColumn::kMbid}
        : field == MatchField::kSpotifyId
            ? std::tuple{&record.SpotifyID, spotifyId, UpdateColumn::kSpotifyId}
            : std::tuple{&record.Img, img, UpdateColumn::kImg};
    *value = given;
    Status updated = replacesOnMatch(kind, field) ? update(record, col, given, tx)
                                                  : fillIn(record, col, given, tx);
    if (!updated && store::isRetryableError(updated.error())) return updated;
  }
  return {};
}

}  // namespace

Status Artist::updateArtist(UpdateColumn col, std::string_view val, Transaction& tx) const {
  return update(*this, col, val, tx);
}

Status Album::updateAlbum(UpdateColumn col, std::string_view val, Transaction& tx) const {
  return update(*this, col, val, tx);
}

Status Album::linkAlbumToArtists(std::span<const std::string> artists, Transaction& tx) const {
  auto distinct = detail::distinctInOrder(artists);
  if (distinct.empty()) return {};
  std::vector<SqlParam> params;
  params.reserve(distinct.size() * 2);
  for (auto& artist : distinct) params.insert(params.end(), {UUID, std::move(artist)});
  std::string rows;
  for (size_t i = 0; i < distinct.size(); ++i) {
    rows += i == 0 ? "" : ", ";
    rows += "(UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))";
  }
  auto result = tx.query("INSERT INTO `album_artist` (`album`, `artist`) VALUES " + rows, params);
  if (!result) return result.error();
  return {};
}

boost::json::object toJson(const Artist& artist) { return recordJson(artist); }
boost::json::object toJson(const Album& album) { return recordJson(album); }

Result<Artist> getArtistByCol(LookupColumn col, std::string_view val, Transaction& tx) {
  return getByCol<Artist>(col, val, tx);
}

Result<Album> getAlbumByCol(LookupColumn col, std::string_view val, Transaction& tx) {
  return getByCol<Album>(col, val, tx);
}

Status insertNewArtist(Artist& record, std::string_view name, std::string_view mbid,
                       std::string_view spotifyId, std::string_view img, Transaction& tx) {
  return insertNew(record, name, mbid, spotifyId, img, tx);
}

Status insertNewAlbum(Album& record, std::string_view name, std::string_view mbid,
                      std::string_view spotifyId, std::string_view img, Transaction& tx) {
  return insertNew(record, name, mbid, spotifyId, img, tx);
}

Result<Artist> insertArtist(std::string_view name, std::string_view mbid,
                            std::string_view spotifyId, std::string_view img, Transaction& tx) {
  constexpr const char* kFailed = "Failed to insert artist";
  auto found = lookUp<Artist>(name, mbid, spotifyId, tx);
  if (!found) return found.error().withMessage(kFailed);
  Artist artist = std::move(*found);

  if (artist.UUID.empty()) {
    Status inserted = insertNewArtist(artist, name, mbid, spotifyId, img, tx);
    if (!inserted) {
      logLine("Error inserting artist: " + inserted.error().message);
      return inserted.error().withMessage(kFailed);
    }
  }

  Status written = writeOnMatch(artist, RowKind::kArtist, mbid, spotifyId, img, tx);
  if (!written) return written.error().withMessage(kFailed);
  return artist;
}

Result<Album> insertAlbum(std::string_view name, std::string_view mbid, std::string_view spotifyId,
                          std::span<const std::string> artists, std::string_view img,
                          Transaction& tx) {
  auto found = lookUp<Album>(name, mbid, spotifyId, tx);
  if (!found) return found.error().withMessage("Failed to insert album");
  Album album = std::move(*found);

  if (album.UUID.empty()) {
    Status inserted = insertNewAlbum(album, name, mbid, spotifyId, img, tx);
    if (!inserted) return inserted.error().withMessage("Failed to insert album");
    Status linked = album.linkAlbumToArtists(artists, tx);
    if (!linked) return linked.error().withMessage("Unable to link albums!");
  }

  Status written = writeOnMatch(album, RowKind::kAlbum, mbid, spotifyId, img, tx);
  if (!written) return written.error().withMessage("Failed to insert album");
  return album;
}

Result<Artist> getArtistByUUID(store::Database& db, std::string_view uuid) {
  auto result = db.query(
      fmt::format("SELECT {} FROM `artists` WHERE `uuid` = UUID_TO_BIN(?, true)", kSelectColumns),
      {std::string(uuid)});
  if (!result) return Artist{};
  if (result->rows.empty()) return Error{"Invalid UUID"};
  return fromRow<Artist>(result->rows.front());
}

Result<Album> getAlbumByUUID(store::Database& db, std::string_view uuid) {
  auto result = db.query(
      fmt::format("SELECT {} FROM `albums` WHERE `uuid` = UUID_TO_BIN(?, true)", kSelectColumns),
      {std::string(uuid)});
  if (!result || result->rows.empty()) return Error{"Invalid UUID"};
  return fromRow<Album>(result->rows.front());
}

}  // namespace tunelark::catalogue
