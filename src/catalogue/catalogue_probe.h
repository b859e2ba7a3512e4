// Which rows insertArtist, insertAlbum and insertTrack would create for a sequence of
// listens, found by reads alone. The probe follows their matching rules (by MusicBrainz id,
// else Spotify id, then by name under the catalogue's collation; a track by name, album and a
// shared artist) against the rows stored and against the rows it has imagined for the
// listens probed before, so that it answers for a whole import whether or not the listens
// are stored as it goes: once a name has been seen it is never new again.
//
// Not thread-safe: one probe belongs to one import. The reads run on the caller's
// transaction; the probe never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "catalogue/match_rules.h"
#include "store/database.h"

namespace tunelark::catalogue {

struct ProbedName {
  std::string name;
  std::string mbid;
  std::string spotifyId;
};

struct ProbedListen {
  std::span<const ProbedName> artists;
  std::optional<std::span<const ProbedName>> albumArtists;  // the track's when unset
  ProbedName album;
  ProbedName track;
};

struct ProbeOutcome {
  std::vector<std::string> newArtists;  // names, in the order they would be created
  std::optional<std::string> newAlbum;
  std::optional<std::string> newTrack;
  // The collation key of the name of the track the listen would be stored against.
  std::string trackNameKey;
};

class CatalogueProbe {
 public:
  // What `listen` would create, remembered for the listens probed after it. A failed read
  // returns the database's error; the probe then forgets what it imagined since the last
  // checkpoint() (call rollback()).
  Result<ProbeOutcome> probe(const ProbedListen& listen, store::Transaction& tx);

  // The key under which the catalogue compares `name` (cut as stored, trailing spaces
  // ignored, case and accents folded), read from the database and remembered.
  Result<std::string> nameKey(std::string_view name, store::Transaction& tx);

  // Imagined rows since the last checkpoint are kept (checkpoint) or forgotten (rollback), so
  // a transaction that is repeated imagines its listens again from the same state.
  void checkpoint();
  void rollback();

 private:
  using Map = std::unordered_map<std::string, std::string>;
  struct Imagined {
    Map byMbid, bySpotify, byName;
    Map mbidOf, spotifyOf;  // by row id
  };
  void remember(Map& map, const std::string& key, const std::string& value);
  void forget(Map& map, const std::string& key);
  // Takes a stored row's identifiers, unless it was met before.
  void meet(Imagined& imagined, const std::string& id, const std::string& mbid,
            const std::string& spotifyId);
  // The row found by an identifier as the catalogue would hold it by now; empty for a miss.
  template <class Fetch>
  Result<std::string> byIdentifier(Imagined& imagined, const IdLookup& lookup, const Fetch& fetch,
                                   store::Transaction& tx);
  // Imagines the identifiers a match of `given` writes into row `id`.
  void writeOnMatch(Imagined& imagined, RowKind kind, const std::string& id,
                    const ProbedName& given);
  // A new imagined row holding `given`'s identifiers.
  std::string imagine(Imagined& imagined, const ProbedName& given);
  template <class Record, class Fetch>
  Result<std::string> resolve(Imagined& imagined, const ProbedName& given, RowKind kind,
                              const Fetch& fetch, bool& created, store::Transaction& tx);
  Result<std::string> resolveTrack(const ProbedName& track, const std::string& album,
                                   std::span<const std::string> artists, bool& created,
                                   store::Transaction& tx);

  Imagined artists_, albums_;
  Imagined tracks_;  // byName keys: album id, artist id, name key
  Map trackNames_;   // track id -> key of its stored name
  Map trackTexts_;   // imagined track id -> its name as given
  Map nameKeys_;     // name -> collation key
  struct Change {
    Map* map;
    std::string key;
    std::optional<std::string> before;
  };
  std::vector<Change> journal_;  // changes since the checkpoint, oldest first
  std::uint64_t nextId_ = 0;
};

}  // namespace tunelark::catalogue
