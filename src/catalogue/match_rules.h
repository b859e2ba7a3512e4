// The catalogue's matching rules, written once: which stored row an incoming artist, album or
// track matches, and what a match writes into it. Every path that matches listens to rows
// follows them: one listen at a time (catalogue/artists.cpp, catalogue/tracks.cpp), the batched
// import (imports/batch_catalogue.cpp) and the dry run's probe (catalogue/catalogue_probe.cpp).
// The paths differ only in how they read their candidate rows (one statement per look-up, one
// statement for a whole batch, or the rows a dry run has imagined); the choice among the
// candidates and the values written are these functions. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunelark::catalogue {

// The identifier columns a row is looked up by.
enum class IdColumn { kMbid, kSpotifyId };

struct IdLookup {
  IdColumn column;
  std::string_view value;
};

// The identifier a look-up tries first: the MusicBrainz id when one is given, else the Spotify
// id when one is given, else none. A miss by MusicBrainz id never tries the Spotify id; a miss
// by either falls back to the name.
std::optional<IdLookup> idLookup(std::string_view mbid, std::string_view spotifyId);

// A row that a look-up found, as the choice among candidates sees it.
struct Candidate {
  std::string_view uuid;         // canonical text, as BIN_TO_UUID(x, true) gives it
  bool byName = false;           // found by name; otherwise by identifier
  bool exactName = false;        // the stored name is the given one byte for byte (as stored)
  std::int64_t nameVariant = 0;  // artists and albums: the row's place among equal names
};

// Whether `a` is taken before `b`. A row found by identifier comes before one found by name; of
// rows found by name, the one whose name is the given text byte for byte comes first (a
// catalogue may hold several names equal under the collation from before it told them apart,
// and each goes on receiving its own listens), then the lowest variant. Rows still level are
// taken in the order of their stored keys, so that every path takes the same one.
bool takenBefore(const Candidate& a, const Candidate& b);

// The index of the candidate taken, or none of an empty list.
std::optional<size_t> chooseCandidate(std::span<const Candidate> candidates);

// Whether `name` (as given) is byte for byte `stored` once cut as its column stores it.
bool sameStoredName(std::string_view stored, std::string_view name);

// The kinds of rows, which differ in how a match treats the identifiers it is given.
enum class RowKind { kArtist, kAlbum, kTrack };

// The values a match may write, in the order it writes them.
enum class MatchField { kMbid, kSpotifyId, kImg };

struct MatchValues {
  std::string_view mbid, spotifyId, img;
};

// What a match writes into a row that holds `stored`, given `given`, in order. Artists only
// gain values: an empty one is filled in, a stored one stays. Albums and tracks follow the
// latest identifier given: a different stored one is replaced. An image is only ever filled in,
// and a track has none. An empty given value never changes a stored one.
std::vector<MatchField> writtenOnMatch(RowKind kind, const MatchValues& stored,
                                       const MatchValues& given);

// Whether a match replaces a different stored value of `field` (else it only fills it in).
bool replacesOnMatch(RowKind kind, MatchField field);

// Whether a track found by name and album, through its link to `linkedArtist`, matches a
// listen of `givenArtists`: one shared artist is enough, and a listen without artists matches
// no track by name.
bool linksAGivenArtist(std::string_view linkedArtist, std::span<const std::string> givenArtists);

}  // namespace tunelark::catalogue
