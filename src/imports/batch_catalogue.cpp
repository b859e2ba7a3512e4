#include "imports/batch_catalogue.h"

#include <fmt/format.h>

#include <map>

#include "base/log.h"
#include "catalogue/detail.h"
#include "catalogue/match_rules.h"
#include "platform/crypto.h"
#include "store/transaction_retry.h"

namespace tunelark::imports {
namespace {

using catalogue::detail::kStoredId;
using catalogue::detail::kStoredImage;
using catalogue::detail::kStoredName;

// Rows a multi-row statement writes at most, far below the protocol's 65,535 parameters.
constexpr size_t kRowsPerInsert = 1000;

// The longest name a name column holds, in characters.
constexpr size_t kNameChars = 512;

// The first `count` characters of UTF-8 text, as LEFT cuts it.
std::string leftChars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

size_t charCount(std::string_view text) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// An identifier as its utf8mb4_bin column compares it: cut as stored, trailing spaces padded.
std::string idKey(std::string_view id) {
  std::string key = leftChars(id, 255);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

std::string storedId(std::string_view id) { return leftChars(id, 255); }
std::string storedImage(std::string_view img) {
  return charCount(img) > 1024 ? std::string() : std::string(img);
}

std::string lookupKey(const ingest::ListenArtist& given) {
  std::string key = given.name;
  key += '\0';
  key += given.mbid;
  key += '\0';
  key += given.spotifyId;
  return key;
}

std::string trackLookupKey(const ingest::ListenRecord& record, const std::string& storedAlbum,
                           const std::vector<std::string>& storedArtists) {
  std::string key = record.track;
  for (const std::string* part : {&record.trackMbid, &record.trackSpotifyId, &storedAlbum}) {
    key += '\0';
    key += *part;
  }
  for (const auto& artist : storedArtists) {
    key += '\0';
    key += artist;
  }
  return key;
}

// Runs `INSERT INTO <head> VALUES <row>, <row>, ...` for `count` rows, kRowsPerInsert at a
// time; `bind(i, params)` appends row i's parameters.
template <class Bind>
Status insertRows(store::Transaction& tx, std::string_view head, std::string_view row, size_t count,
                  const Bind& bind) {
  for (size_t first = 0; first < count; first += kRowsPerInsert) {
    const size_t last = std::min(count, first + kRowsPerInsert);
    std::vector<store::SqlParam> params;
    for (size_t i = first; i < last; ++i) bind(i, params);
    auto result = tx.query(fmt::format("INSERT INTO {} VALUES {}", head,
                                       catalogue::detail::placeholders(last - first, row)),
                           params);
    if (!result) return result.error();
  }
  return {};
}

// The look-ups of a batch as one statement: the given values as a table, joined to the
// catalogue's indexes, one branch per kind of look-up. A per-look-up statement would cost a
// round trip each; a union of a LIMIT 1 select per look-up costs the server a table opening
// each. The values' table is a union of selects, not VALUES: MariaDB 10.11 binds no
// parameters inside VALUES of a prepared statement (they read as empty). Every row names its
// look-up (`i`), its kind (0 by identifier, 1 by name), and last the stored name, its variant and
// the artist through whose link a track was found, which the matching rule reads (as bytes, so
// the branches' collations cannot clash). Values are compared under the columns' own collations,
// written out, since a value of the values' table carries the connection's. Every branch is a
// STRAIGHT_JOIN from the values' table: the optimizer, with statistics that lag a catalogue an
// import fills from nothing, chose to scan all of `track_artist` and match it against the batch's
// values (seconds a batch at 40,000 tracks, growing with the catalogue) instead of following the
// batch's values down the indexes.
class LookupStatement {
 public:
  // A look-up of group `group` (a CTE named so, with `columns`, whose rows are `row` after
  // the look-up's number), read by `select`.
  void add(std::string_view group, std::string_view columns, std::string_view row,
           std::string_view select, size_t index, std::vector<store::SqlParam> values) {
    Group& found = groups_[std::string(group)];
    if (found.rows.empty()) {
      found.columns = columns;
      found.select = select;
    }
    found.rows += found.rows.empty() ? "SELECT " : " UNION ALL SELECT ";
    found.rows += fmt::format("{}, {}", index, row);
    for (auto& value : values) found.params.push_back(std::move(value));
  }
  bool empty() const { return groups_.empty(); }
  std::string sql() const {
    std::string with, selects;
    for (const auto& [name, group] : groups_) {
      with += fmt::format("{}`{}` ({}) AS ({})", with.empty() ? "WITH " : ", ", name, group.columns,
                          group.rows);
      selects += fmt::format("{}{}", selects.empty() ? "" : " UNION ALL ", group.select);
    }
    return with + " " + selects;
  }
  std::vector<store::SqlParam> params() const {
    std::vector<store::SqlParam> all;
    for (const auto& [name, group] : groups_) {
      all.insert(all.end(), group.params.begin(), group.params.end());
    }
    return all;
  }

 private:
  struct Group {
    std::string columns, select, rows;
    std::vector<store::SqlParam> params;
  };
  std::map<std::string, Group> groups_;  // ordered, so the SQL and its parameters agree
};

// The last columns of a row found by identifier: no name, variant or artist to rank it by.
constexpr const char* kFoundById = "CAST('' AS BINARY), CAST('0' AS BINARY), CAST('' AS BINARY)";

// One artist or album look-up: by the identifier the matching rule tries, when one is given,
// and by name unless `byIdOnly`. The rows come with what the rule ranks them by.
void addNamed(LookupStatement& statement, const char* table, size_t index,
              const ingest::ListenArtist& given, bool byIdOnly) {
  const std::string columns = fmt::format(
      "BIN_TO_UUID(x.`uuid`, true), x.`mbid`, x.`spotify_id`, COALESCE(x.`img`, ''), {}",
      nameKeySql("x.`name`"));
  if (auto lookup = catalogue::idLookup(given.mbid, given.spotifyId)) {
    const bool byMbid = lookup->column == catalogue::IdColumn::kMbid;
    const char* column = byMbid ? "mbid" : "spotify_id";
    statement.add(byMbid ? "m" : "s", "i, v", kStoredId,
                  fmt::format("SELECT g.i, 0, {0}, {1} FROM `{2}` g "
                              "STRAIGHT_JOIN `{3}` x ON x.`{4}` = "
                              "g.v COLLATE utf8mb4_bin",
                              columns, kFoundById, byMbid ? "m" : "s", table, column),
                  index, {std::string(lookup->value)});
  }
  if (byIdOnly) return;
  statement.add(
      "n", "i, v", kStoredName,
      fmt::format("SELECT g.i, 1, {0}, CAST(x.`name` AS BINARY), CAST(x.`name_variant` AS BINARY), "
                  "CAST('' AS BINARY) FROM `n` g STRAIGHT_JOIN `{1}` x "
                  "ON x.`name` = g.v COLLATE utf8mb4_unicode_520_ci",
                  columns, table),
      index, {given.name});
}

// One track look-up as insertTrack makes it: by identifier, then by name, album and a shared
// artist. The name's rows come once per artist of the track; the caller keeps those of a
// stored artist of the listen. Only stored artists and a stored album can be linked to a
// stored track.
void addTrack(LookupStatement& statement, size_t index, const ingest::ListenRecord& record,
              const std::string& storedAlbum, const std::vector<std::string>& storedArtists,
              bool byIdOnly) {
  const std::string columns = fmt::format(
      "BIN_TO_UUID(t.`uuid`, true), t.`mbid`, t.`spotify_id`, '', {}", nameKeySql("t.`name`"));
  if (auto lookup = catalogue::idLookup(record.trackMbid, record.trackSpotifyId)) {
    const bool byMbid = lookup->column == catalogue::IdColumn::kMbid;
    statement.add(
        byMbid ? "tm" : "ts", "i, v", kStoredId,
        fmt::format("SELECT g.i, 0, {0}, {1} FROM `{2}` g "
                    "STRAIGHT_JOIN `tracks` t ON t.`{3}` "
                    "= g.v COLLATE utf8mb4_bin",
                    columns, kFoundById, byMbid ? "tm" : "ts", byMbid ? "mbid" : "spotify_id"),
        index, {std::string(lookup->value)});
  }
  if (byIdOnly || storedAlbum.empty() || storedArtists.empty() || record.artists.empty()) return;
  statement.add(
      "tn", "i, album, v", fmt::format("UUID_TO_BIN(?, true), {}", kStoredName),
      fmt::format(
          "SELECT g.i, 1, {}, CAST(t.`name` AS BINARY), CAST('0' AS BINARY), "
          "CAST(BIN_TO_UUID(a.`artist`, true) AS BINARY) FROM `tn` g STRAIGHT_JOIN `track_album` l "
          "ON l.`album` = "
          "g.album STRAIGHT_JOIN `tracks` t ON t.`uuid` = l.`track` AND t.`name` = g.v COLLATE "
          "utf8mb4_unicode_520_ci STRAIGHT_JOIN `track_artist` a ON a.`track` = t.`uuid`",
          columns),
      index, {storedAlbum, record.track});
}

catalogue::Candidate candidateOf(const BatchCatalogue::Found& found, bool byName,
                                 std::string_view givenName) {
  return {found.uuid, byName, byName && catalogue::sameStoredName(found.name, givenName),
          found.variant};
}

// Reads the statement's rows into one Answers per look-up: of the rows by identifier and of
// those by name, the one the matching rule takes. A track found by name counts only through a
// link to one of the listen's stored artists.
Status readAnswers(store::Transaction& tx, const LookupStatement& statement,
                   std::span<const BatchCatalogue::Asked> asked,
                   std::vector<BatchCatalogue::Answers>& answers) {
  if (statement.empty()) return {};
  auto result = tx.query(statement.sql(), statement.params());
  if (!result) return result.error();
  for (const auto& row : result->rows) {
    auto index = row.integer(0);
    auto rank = row.integer(1);
    if (!index || !rank || *index < 0 || static_cast<size_t>(*index) >= answers.size()) continue;
    const auto i = static_cast<size_t>(*index);
    const bool byName = *rank != 0;
    if (byName && asked[i].track && !catalogue::linksAGivenArtist(row.text(9), asked[i].artists)) {
      continue;
    }
    BatchCatalogue::Found found{row.text(2),
                                row.text(3),
                                row.text(4),
                                row.text(5),
                                row.text(6),
                                row.text(7),
                                row.integer(8).value_or(0)};
    auto& best = byName ? answers[i].byName : answers[i].byId;
    if (!best || catalogue::takenBefore(candidateOf(found, byName, asked[i].name),
                                        candidateOf(*best, byName, asked[i].name))) {
      best = std::move(found);
    }
  }
  return {};
}

// The key of a track made by this batch: its album's UUID, one artist's and its name key.
std::string trackTriple(std::string_view album, std::string_view artist, std::string_view name) {
  return fmt::format("{}|{}|{}", album, artist, name);
}

// The row the matching rule takes of `candidates` (the rows this batch created and the stored
// row its look-ups found), or none.
std::string chosen(std::span<const catalogue::Candidate> candidates) {
  auto index = catalogue::chooseCandidate(candidates);
  return index ? std::string(candidates[*index].uuid) : std::string();
}

}  // namespace

BatchCatalogue::BatchCatalogue(store::Transaction& tx, const NameKeys& keys)
    : tx_(tx),
      keys_(keys),
      artists_("artists", catalogue::RowKind::kArtist),
      albums_("albums", catalogue::RowKind::kAlbum),
      tracks_("tracks", catalogue::RowKind::kTrack) {}

Status BatchCatalogue::prefetchNamed(Table& table, std::span<const ingest::ListenArtist> given) {
  LookupStatement statement;
  std::vector<std::string> keys;
  std::vector<Asked> asked;
  for (const auto& name : given) {
    std::string key = lookupKey(name);
    if (table.answers.contains(key)) continue;
    table.answers.emplace(key, Answers{});
    addNamed(statement, table.name, keys.size(), name, false);
    keys.push_back(std::move(key));
    asked.push_back({name.name, {}, false});
  }
  std::vector<Answers> answers(keys.size());
  if (Status read = readAnswers(tx_, statement, asked, answers); !read) return read;
  for (size_t i = 0; i < keys.size(); ++i) table.answers[keys[i]] = std::move(answers[i]);
  return {};
}

Result<BatchCatalogue::Answers> BatchCatalogue::readNamed(
    const Table& table, std::span<const ingest::ListenArtist> given, bool byIdOnly) {
  LookupStatement statement;
  addNamed(statement, table.name, 0, given.front(), byIdOnly);
  std::vector<Answers> answers(1);
  const Asked asked{given.front().name, {}, false};
  if (Status read = readAnswers(tx_, statement, std::span(&asked, 1), answers); !read) {
    return read.error();
  }
  return answers.front();
}

std::optional<std::string> BatchCatalogue::storedNamed(const Table& table,
                                                       const ingest::ListenArtist& given) {
  auto found = table.answers.find(lookupKey(given));
  if (found == table.answers.end()) return std::nullopt;
  if (found->second.byId) return found->second.byId->uuid;
  if (found->second.byName) return found->second.byName->uuid;
  return std::nullopt;
}

Status BatchCatalogue::prefetchTracks(std::span<const ingest::ListenRecord* const> records) {
  LookupStatement statement;
  std::vector<std::string> keys;
  std::vector<Asked> asked;
  for (const auto* record : records) {
    // As the catalogue stands before the batch: a forecast, checked by match().
    std::vector<std::string> storedArtists;
    for (const auto& artist : record->artists) {
      if (auto uuid = storedNamed(artists_, artist)) storedArtists.push_back(std::move(*uuid));
    }
    storedArtists = catalogue::detail::distinctInOrder(storedArtists);
    const std::string album =
        storedNamed(albums_, {record->album, record->albumMbid, record->albumSpotifyId, {}})
            .value_or("");
    std::string key = trackLookupKey(*record, album, storedArtists);
    if (tracks_.answers.contains(key)) continue;
    tracks_.answers.emplace(key, Answers{});
    addTrack(statement, keys.size(), *record, album, storedArtists, false);
    keys.push_back(std::move(key));
    asked.push_back({record->track, std::move(storedArtists), true});
  }
  std::vector<Answers> answers(keys.size());
  if (Status read = readAnswers(tx_, statement, asked, answers); !read) return read;
  for (size_t i = 0; i < keys.size(); ++i) tracks_.answers[keys[i]] = std::move(answers[i]);
  return {};
}

Status BatchCatalogue::prefetch(std::span<const ingest::ListenRecord* const> records) {
  std::vector<ingest::ListenArtist> artists, albums;
  for (const auto* record : records) {
    artists.insert(artists.end(), record->artists.begin(), record->artists.end());
    if (record->albumArtists) {
      artists.insert(artists.end(), record->albumArtists->begin(), record->albumArtists->end());
    }
    albums.push_back({record->album, record->albumMbid, record->albumSpotifyId, record->albumImg});
  }
  if (Status read = prefetchNamed(artists_, artists); !read) return read;
  if (Status read = prefetchNamed(albums_, albums); !read) return read;
  return prefetchTracks(records);
}

Status BatchCatalogue::writeIdentifier(Table& table, const std::string& uuid, const char* column,
                                       std::string Row::*field, const std::string& given,
                                       bool replace) {
  Row& row = table.rows.at(uuid);
  const bool isImage = field == &Row::img;
  const std::string value = isImage ? storedImage(given) : storedId(given);
  auto* byId = field == &Row::mbid        ? &table.createdByMbid
               : field == &Row::spotifyId ? &table.createdBySpotify
                                          : nullptr;
  if (row.created) {
    if (byId != nullptr) {
      if (auto old = byId->find(idKey(row.*field)); old != byId->end() && old->second == uuid) {
        byId->erase(old);
      }
      if (!idKey(value).empty()) (*byId)[idKey(value)] = uuid;
    }
    row.*field = value;
    return {};
  }
  // As one listen at a time writes them: a fill-in only while the column is still empty, so a
  // value another transaction wrote meanwhile stays; an image too long for its column fails.
  std::string sql = fmt::format("UPDATE `{0}` SET `{1}` = {2} WHERE `uuid` = UUID_TO_BIN(?, true)",
                                table.name, column, isImage ? "?" : kStoredId);
  if (!replace) sql += fmt::format(" AND COALESCE(`{}`, '') = ''", column);
  auto updated = tx_.query(sql, {given, uuid});
  if (!updated) {
    if (store::isRetryableError(updated.error())) return updated.error();
    return {};
  }
  if (byId != nullptr) {
    // The look-ups read before the batch no longer answer for these identifiers.
    const std::string prefix = field == &Row::mbid ? "m:" : "s:";
    table.writtenIds.insert(prefix + idKey(row.*field));
    table.writtenIds.insert(prefix + idKey(value));
  }
  row.*field = value;
  return {};
}

Result<std::string> BatchCatalogue::matchNamed(Table& table, const ingest::ListenArtist& given,
                                               std::vector<std::string>& created) {
  const std::string key = lookupKey(given);
  auto answers = table.answers.find(key);
  if (answers == table.answers.end()) {
    auto read = readNamed(table, std::span(&given, 1), false);
    if (!read) return read.error();
    answers = table.answers.emplace(key, std::move(*read)).first;
  }
  std::string uuid;
  if (auto lookup = catalogue::idLookup(given.mbid, given.spotifyId)) {
    auto found = byIdentifier(table, *lookup, answers->second.byId,
                              [&] { return readNamed(table, std::span(&given, 1), true); });
    if (!found) return found.error();
    uuid = std::move(*found);
  }
  if (uuid.empty()) {
    std::vector<catalogue::Candidate> candidates;
    if (auto found = table.createdByKey.find(keys_.of(given.name));
        found != table.createdByKey.end()) {
      candidates.push_back(createdCandidate(table, found->second, given.name));
    }
    const auto& stored = answers->second.byName;
    if (stored) candidates.push_back(candidateOf(*stored, true, given.name));
    uuid = chosen(candidates);
    if (stored && uuid == stored->uuid) adopt(table, *stored);
  }
  if (uuid.empty()) {
    uuid = platform::newUUID();
    Row row{storedId(given.mbid),
            storedId(given.spotifyId),
            storedImage(given.img),
            keys_.of(given.name),
            true,
            leftChars(given.name, kNameChars)};
    table.createdByKey[row.nameKey] = uuid;
    if (!idKey(row.mbid).empty()) table.createdByMbid[idKey(row.mbid)] = uuid;
    if (!idKey(row.spotifyId).empty()) table.createdBySpotify[idKey(row.spotifyId)] = uuid;
    table.rows.emplace(uuid, std::move(row));
    table.created.push_back({uuid, given.name});
    created.push_back(given.name);
  }
  if (Status written = writeOnMatch(table, uuid, {given.mbid, given.spotifyId, given.img});
      !written) {
    return written.error();
  }
  return uuid;
}

Status BatchCatalogue::writeOnMatch(Table& table, const std::string& uuid,
                                    const catalogue::MatchValues& given) {
  const Row& row = table.rows.at(uuid);
  for (catalogue::MatchField field :
       catalogue::writtenOnMatch(table.kind, {row.mbid, row.spotifyId, row.img}, given)) {
    auto [column, member, value] = field == catalogue::MatchField::kMbid
                                       ? std::tuple{"mbid", &Row::mbid, given.mbid}
                                   : field == catalogue::MatchField::kSpotifyId
                                       ? std::tuple{"spotify_id", &Row::spotifyId, given.spotifyId}
                                       : std::tuple{"img", &Row::img, given.img};
    if (Status written = writeIdentifier(table, uuid, column, member, std::string(value),
                                         catalogue::replacesOnMatch(table.kind, field));
        !written) {
      return written;
    }
  }
  return {};
}

void BatchCatalogue::adopt(Table& table, const Found& found) {
  table.rows.try_emplace(
      found.uuid, Row{found.mbid, found.spotifyId, found.img, found.nameKey, false, found.name});
}

catalogue::Candidate BatchCatalogue::createdCandidate(const Table& table, const std::string& uuid,
                                                      std::string_view givenName) const {
  return {uuid, true, catalogue::sameStoredName(table.rows.at(uuid).name, givenName), 0};
}

template <class Reread>
Result<std::string> BatchCatalogue::byIdentifier(Table& table, const catalogue::IdLookup& lookup,
                                                 const std::optional<Found>& prefetched,
                                                 const Reread& reread) {
  const bool byMbid = lookup.column == catalogue::IdColumn::kMbid;
  const std::string id = idKey(lookup.value);
  std::vector<catalogue::Candidate> candidates;
  const auto& createdById = byMbid ? table.createdByMbid : table.createdBySpotify;
  if (auto found = createdById.find(id); found != createdById.end() && !id.empty()) {
    candidates.push_back({found->second, false, false, 0});
  }
  std::optional<Found> stored = prefetched;
  if (table.writtenIds.contains((byMbid ? "m:" : "s:") + id)) {
    // The look-ups read before the batch no longer answer for an identifier it wrote.
    auto read = reread();
    if (!read) return read.error();
    stored = read->byId;
  }
  if (stored) candidates.push_back(candidateOf(*stored, false, ""));
  std::string uuid = chosen(candidates);
  if (stored && uuid == stored->uuid) adopt(table, *stored);
  return uuid;
}

Result<std::string> BatchCatalogue::matchTrack(const ingest::ListenRecord& record,
                                               const std::string& album,
                                               const std::vector<std::string>& artists,
                                               std::vector<std::string>& created) {
  const bool albumStored = !albums_.rows.at(album).created;
  std::vector<std::string> storedArtists;
  for (const auto& artist : artists) {
    if (!artists_.rows.at(artist).created) storedArtists.push_back(artist);
  }
  storedArtists = catalogue::detail::distinctInOrder(storedArtists);
  const std::string key = trackLookupKey(record, albumStored ? album : "", storedArtists);
  auto answers = tracks_.answers.find(key);
  if (answers == tracks_.answers.end()) {
    LookupStatement statement;
    addTrack(statement, 0, record, albumStored ? album : "", storedArtists, false);
    std::vector<Answers> read(1);
    const Asked asked{record.track, storedArtists, true};
    if (Status done = readAnswers(tx_, statement, std::span(&asked, 1), read); !done) {
      return done.error();
    }
    answers = tracks_.answers.emplace(key, std::move(read.front())).first;
  }
  const std::string& nameKey = keys_.of(record.track);
  std::string uuid;
  if (auto lookup = catalogue::idLookup(record.trackMbid, record.trackSpotifyId)) {
    auto found = byIdentifier(tracks_, *lookup, answers->second.byId, [&]() -> Result<Answers> {
      LookupStatement statement;
      addTrack(statement, 0, record, "", {}, true);
      std::vector<Answers> read(1);
      const Asked asked{record.track, {}, true};
      if (Status done = readAnswers(tx_, statement, std::span(&asked, 1), read); !done) {
        return done.error();
      }
      return read.front();
    });
    if (!found) return found.error();
    uuid = std::move(*found);
  }
  // Without artists a track is matched by identifier alone (and without either, never).
  if (uuid.empty() && !artists.empty()) {
    std::vector<catalogue::Candidate> candidates;
    for (const auto& artist : artists) {
      auto found = createdTrackByTriple_.find(trackTriple(album, artist, nameKey));
      if (found != createdTrackByTriple_.end()) {
        candidates.push_back(createdCandidate(tracks_, found->second, record.track));
      }
    }
    const auto& stored = answers->second.byName;
    if (stored) candidates.push_back(candidateOf(*stored, true, record.track));
    uuid = chosen(candidates);
    if (stored && uuid == stored->uuid) adopt(tracks_, *stored);
  }
  if (uuid.empty()) {
    uuid = platform::newUUID();
    Row row{storedId(record.trackMbid),         storedId(record.trackSpotifyId), "", nameKey, true,
            leftChars(record.track, kNameChars)};
    if (!idKey(row.mbid).empty()) tracks_.createdByMbid[idKey(row.mbid)] = uuid;
    if (!idKey(row.spotifyId).empty()) tracks_.createdBySpotify[idKey(row.spotifyId)] = uuid;
    tracks_.rows.emplace(uuid, std::move(row));
    auto distinct = catalogue::detail::distinctInOrder(artists);
    for (const auto& artist : distinct) {
      createdTrackByTriple_[trackTriple(album, artist, nameKey)] = uuid;
    }
    newTracks_.push_back({uuid, record.track, record.durationSeconds, album, std::move(distinct)});
    created.push_back(record.track);
    return uuid;
  }
  if (Status written = writeOnMatch(tracks_, uuid, {record.trackMbid, record.trackSpotifyId, ""});
      !written) {
    return written.error();
  }
  return uuid;
}

Result<BatchCatalogue::Matched> BatchCatalogue::match(const ingest::ListenRecord& record,
                                                      std::vector<std::string>& newArtists,
                                                      std::vector<std::string>& newAlbums,
                                                      std::vector<std::string>& newTracks) {
  auto matchAll = [&](const std::vector<ingest::ListenArtist>& given,
                      std::vector<std::string>& uuids) -> Status {
    for (const auto& artist : given) {
      auto uuid = matchNamed(artists_, artist, newArtists);
      if (!uuid) return uuid.error().withMessage("Failed to insert artist");
      uuids.push_back(std::move(*uuid));
    }
    return {};
  };
  std::vector<std::string> artists, albumArtists;
  if (Status matched = matchAll(record.artists, artists); !matched) return matched.error();
  if (record.albumArtists) {
    if (Status matched = matchAll(*record.albumArtists, albumArtists); !matched) {
      return matched.error();
    }
  } else {
    albumArtists = artists;
  }
  const size_t albumsBefore = albums_.created.size();
  auto album = matchNamed(
      albums_, {record.album, record.albumMbid, record.albumSpotifyId, record.albumImg}, newAlbums);
  if (!album) return album.error().withMessage("Failed to insert album");
  // A new album is linked to its artists; a matched one never gains links.
  if (albums_.created.size() > albumsBefore) {
    albumLinks_.emplace_back(*album, catalogue::detail::distinctInOrder(albumArtists));
  }
  auto track = matchTrack(record, *album, artists, newTracks);
  if (!track) return track.error().withMessage("Failed to insert track");
  return Matched{*track, tracks_.rows.at(*track).nameKey};
}

Status BatchCatalogue::write() {
  auto fail = [](const Error& error, const char* what) {
    logf("Error inserting {}: {}", what, error.message);
    return error;
  };
  for (auto entry : {std::pair{&artists_, "artist"}, std::pair{&albums_, "album"}}) {
    // Named, not bound: clang before 16 cannot capture a structured binding in the lambda.
    auto* table = entry.first;
    const char* what = entry.second;
    const std::string row = fmt::format("(UUID_TO_BIN(?, true), {0}, {1}, {1}, {2})", kStoredName,
                                        kStoredId, kStoredImage);
    Status inserted = insertRows(
        tx_, fmt::format("`{}` (`uuid`, `name`, `mbid`, `spotify_id`, `img`)", table->name), row,
        table->created.size(), [&](size_t i, std::vector<store::SqlParam>& params) {
          const auto& created = table->created[i];
          const Row& state = table->rows.at(created.uuid);
          params.insert(params.end(), {created.uuid, created.name, state.mbid, state.spotifyId,
                                       state.img, state.img});
        });
    if (!inserted) {
      return fail(inserted.error(), what).withMessage(fmt::format("Failed to insert {}", what));
    }
  }
  std::vector<std::pair<const std::string*, const std::string*>> pairs;
  for (const auto& [album, artists] : albumLinks_) {
    for (const auto& artist : artists) pairs.emplace_back(&album, &artist);
  }
  const char* kPair = "(UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))";
  Status linked = insertRows(tx_, "`album_artist` (`album`, `artist`)", kPair, pairs.size(),
                             [&](size_t i, std::vector<store::SqlParam>& params) {
                               params.insert(params.end(), {*pairs[i].first, *pairs[i].second});
                             });
  if (!linked) return fail(linked.error(), "album links").withMessage("Unable to link albums!");

  Status inserted = insertRows(
      tx_, "`tracks` (`uuid`, `name`, `length`, `mbid`, `spotify_id`)",
      fmt::format("(UUID_TO_BIN(?, true), {0}, ?, {1}, {1})", kStoredName, kStoredId),
      newTracks_.size(), [&](size_t i, std::vector<store::SqlParam>& params) {
        const auto& track = newTracks_[i];
        const Row& state = tracks_.rows.at(track.uuid);
        params.insert(params.end(),
                      {track.uuid, track.name, track.length, state.mbid, state.spotifyId});
      });
  if (!inserted) return fail(inserted.error(), "track").withMessage("Failed to insert track");
  // One key row per artist of each new track (see catalogue/tracks.cpp's claimTrackKeys).
  struct Triple {
    const NewTrack* track;
    const std::string* artist;
  };
  std::vector<Triple> triples;
  for (const auto& track : newTracks_) {
    for (const auto& artist : track.artists) triples.push_back({&track, &artist});
  }
  inserted = insertRows(
      tx_, "`track_keys` (`album`, `artist`, `name`, `track`)",
      fmt::format("(UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), {}, UUID_TO_BIN(?, true))",
                  kStoredName),
      triples.size(), [&](size_t i, std::vector<store::SqlParam>& params) {
        const auto& [track, artist] = triples[i];
        params.insert(params.end(), {track->album, *artist, track->name, track->uuid});
      });
  if (!inserted) return fail(inserted.error(), "track keys").withMessage("Failed to insert track");
  linked = insertRows(tx_, "`track_album` (`track`, `album`)", kPair, newTracks_.size(),
                      [&](size_t i, std::vector<store::SqlParam>& params) {
                        params.insert(params.end(), {newTracks_[i].uuid, newTracks_[i].album});
                      });
  if (linked) {
    linked = insertRows(tx_, "`track_artist` (`track`, `artist`)", kPair, triples.size(),
                        [&](size_t i, std::vector<store::SqlParam>& params) {
                          params.insert(params.end(), {triples[i].track->uuid, *triples[i].artist});
                        });
  }
  if (!linked) return fail(linked.error(), "track links").withMessage("Unable to link tracks!");
  return {};
}

}  // namespace tunelark::imports
