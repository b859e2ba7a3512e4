// The catalogue's insert-or-match (catalogue/artists.h, catalogue/tracks.h) for a whole batch
// of listens on one transaction, in a fixed number of statements instead of several per
// listen. The stored rows the look-ups of the batch can find are read first, one statement per
// table; then each listen is matched in order in memory, by the same rules and with the rows
// the listens before it created or changed, exactly as a call of insertArtist, insertAlbum and
// insertTrack per listen would match it; last, the new rows and their links are written in one
// multi-row statement per table.
//
// A look-up that the first reads cannot answer (an identifier this batch wrote to a stored
// row, or a track whose album or artists came out differently than foreseen) is read on its
// own, so the outcome never depends on the forecast being right.
//
// Not thread-safe: one catalogue belongs to one transaction's attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "catalogue/match_rules.h"
#include "imports/name_keys.h"
#include "ingest/listen_record.h"
#include "store/database.h"

namespace tunelark::imports {

class BatchCatalogue {
 public:
  // `keys` must know every artist, album and track name of the listens given to the calls.
  BatchCatalogue(store::Transaction& tx, const NameKeys& keys);
  BatchCatalogue(const BatchCatalogue&) = delete;
  BatchCatalogue& operator=(const BatchCatalogue&) = delete;

  // Reads what the look-ups of these listens find among the stored rows: artists and albums,
  // then the tracks their names and stored artists and albums lead to. Three statements; a
  // failed one returns the database's error.
  Status prefetch(std::span<const ingest::ListenRecord* const> records);

  struct Matched {
    std::string trackUuid;
    std::string trackNameKey;  // the collation key of the stored track's name
  };
  // Matches or creates the listen's artists, album and track as storeListen would, after the
  // listens matched before it. Writes the identifiers a match fills in or replaces on stored
  // rows at once; new rows wait for write(). The names of the rows it creates are appended to
  // the three lists. A failed read or a conflict returns the database's error.
  Result<Matched> match(const ingest::ListenRecord& record, std::vector<std::string>& newArtists,
                        std::vector<std::string>& newAlbums, std::vector<std::string>& newTracks);

  // Inserts the rows created by match() and their links. Returns the database's error.
  Status write();

  // A stored row a look-up found, and a look-up's answers: by identifier (when one is
  // given) and by name.
  struct Found {
    std::string uuid, mbid, spotifyId, img, nameKey;
    std::string name;  // as stored
    std::int64_t variant = 0;
  };
  struct Answers {
    std::optional<Found> byId, byName;  // of each, the row the matching rule takes
  };
  // What a look-up was given: the name its rows by name are compared with, and for a track
  // the listen's stored artists, one of which a track found by name must be linked to.
  struct Asked {
    std::string name;
    std::vector<std::string> artists;
    bool track = false;
  };

 private:
  struct Row {
    std::string mbid, spotifyId, img, nameKey;
    bool created = false;
    std::string name;  // as stored
  };
  struct Table {
    Table(const char* table, catalogue::RowKind rowKind) : name(table), kind(rowKind) {}
    const char* name;
    catalogue::RowKind kind;
    std::unordered_map<std::string, Answers> answers;  // by look-up
    std::unordered_map<std::string, Row> rows;         // by UUID: the rows this batch met
    std::unordered_map<std::string, std::string> createdByKey, createdByMbid, createdBySpotify;
    std::unordered_set<std::string> writtenIds;  // identifiers written to stored rows
    struct New {
      std::string uuid, name;  // the row's other values are its Row's when it is written
    };
    std::vector<New> created;
  };
  struct NewTrack {
    std::string uuid, name;
    std::int64_t length;
    std::string album;
    std::vector<std::string> artists;
  };

  Status prefetchNamed(Table& table, std::span<const ingest::ListenArtist> given);
  Status prefetchTracks(std::span<const ingest::ListenRecord* const> records);
  Result<Answers> readNamed(const Table& table, std::span<const ingest::ListenArtist> given,
                            bool byIdOnly);
  Result<std::string> matchNamed(Table& table, const ingest::ListenArtist& given,
                                 std::vector<std::string>& created);
  std::optional<std::string> storedNamed(const Table& table, const ingest::ListenArtist& given);
  Status writeIdentifier(Table& table, const std::string& uuid, const char* column,
                         std::string Row::*field, const std::string& given, bool replace);
  // Writes what the matching rule says a match of `given` writes into row `uuid`.
  Status writeOnMatch(Table& table, const std::string& uuid, const catalogue::MatchValues& given);
  // Keeps a stored row that a look-up found, unless it was met before.
  static void adopt(Table& table, const Found& found);
  catalogue::Candidate createdCandidate(const Table& table, const std::string& uuid,
                                        std::string_view givenName) const;
  // The row found by identifier: a row this batch created that holds it and the stored row
  // the look-ups found (read again by `reread` when this batch wrote that identifier), the
  // matching rule taking one. Empty for a miss.
  template <class Reread>
  Result<std::string> byIdentifier(Table& table, const catalogue::IdLookup& lookup,
                                   const std::optional<Found>& prefetched, const Reread& reread);
  Result<std::string> matchTrack(const ingest::ListenRecord& record, const std::string& album,
                                 const std::vector<std::string>& artists,
                                 std::vector<std::string>& created);

  store::Transaction& tx_;
  const NameKeys& keys_;
  Table artists_, albums_, tracks_;
  std::unordered_map<std::string, std::string> createdTrackByTriple_;  // album|artist|name key
  std::vector<std::pair<std::string, std::vector<std::string>>> albumLinks_;
  std::vector<NewTrack> newTracks_;
};

}  // namespace tunelark::imports
