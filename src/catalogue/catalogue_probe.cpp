#include "catalogue/catalogue_probe.h"

#include <fmt/format.h>

#include "catalogue/artists.h"
#include "catalogue/detail.h"
#include "catalogue/match_rules.h"
#include "catalogue/tracks.h"

namespace tunelark::catalogue {
namespace {

// Imagined rows get ids that no UUID can be, so they never meet a stored row's.
constexpr char kImaginedPrefix = '~';

bool isImagined(std::string_view id) { return !id.empty() && id.front() == kImaginedPrefix; }

const std::string* find(const std::unordered_map<std::string, std::string>& map,
                        const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The key an imagined track is found by: its album's id, one artist's id and its name key.
std::string trackKey(std::string_view album, std::string_view artist, std::string_view name) {
  return fmt::format("{}|{}|{}", album, artist, name);
}

}  // namespace

void CatalogueProbe::remember(Map& map, const std::string& key, const std::string& value) {
  auto found = map.find(key);
  if (found != map.end() && found->second == value) return;
  journal_.push_back(Change{
      &map, key, found == map.end() ? std::nullopt : std::optional<std::string>(found->second)});
  map[key] = value;
}

void CatalogueProbe::checkpoint() { journal_.clear(); }

void CatalogueProbe::rollback() {
  for (auto change = journal_.rbegin(); change != journal_.rend(); ++change) {
    if (change->before) {
      (*change->map)[change->key] = *change->before;
    } else {
      change->map->erase(change->key);
    }
  }
  journal_.clear();
}

Result<std::string> CatalogueProbe::nameKey(std::string_view name, store::Transaction& tx) {
  std::string given(name);
  if (const std::string* known = find(nameKeys_, given)) return *known;
  // Equal names under the column's collation have equal weights once the trailing spaces,
  // which the collation's padding ignores, are gone.
  auto result = tx.query(fmt::format("SELECT WEIGHT_STRING(CONVERT(TRIM(TRAILING ' ' FROM {}) "
                                     "USING utf8mb4) COLLATE utf8mb4_unicode_520_ci)",
                                     detail::kStoredName),
                         {given});
  if (!result) return result.error();
  std::string key = result->rows.empty() ? std::string() : result->rows.front().text(0);
  // Keys are kept for the whole import, whatever happens to the transaction.
  nameKeys_.emplace(std::move(given), key);
  return key;
}

void CatalogueProbe::forget(Map& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) return;
  journal_.push_back(Change{&map, key, found->second});
  map.erase(found);
}

void CatalogueProbe::meet(Imagined& imagined, const std::string& id, const std::string& mbid,
                          const std::string& spotifyId) {
  // A stored row's identifiers are read once: after that, the imagined ones are its own.
  if (find(imagined.mbidOf, id) == nullptr) remember(imagined.mbidOf, id, mbid);
  if (find(imagined.spotifyOf, id) == nullptr) remember(imagined.spotifyOf, id, spotifyId);
}

template <class Fetch>
Result<std::string> CatalogueProbe::byIdentifier(Imagined& imagined, const IdLookup& lookup,
                                                 const Fetch& fetch, store::Transaction& tx) {
  const bool byMbid = lookup.column == IdColumn::kMbid;
  Map& ids = byMbid ? imagined.byMbid : imagined.bySpotify;
  const std::string value(lookup.value);
  if (const std::string* known = find(ids, value)) return *known;
  auto row = fetch(lookup.column, value, tx);
  if (!row) return row.error();
  if (row->UUID.empty()) return std::string();
  meet(imagined, row->UUID, row->MusicBrainzID, row->SpotifyID);
  // A stored row whose identifier a listen probed before replaced no longer holds this one.
  const std::string* holds = find(byMbid ? imagined.mbidOf : imagined.spotifyOf, row->UUID);
  if (holds != nullptr && *holds != value) return std::string();
  remember(ids, value, row->UUID);
  return row->UUID;
}

void CatalogueProbe::writeOnMatch(Imagined& imagined, RowKind kind, const std::string& id,
                                  const ProbedName& given) {
  const std::string* mbid = find(imagined.mbidOf, id);
  const std::string* spotifyId = find(imagined.spotifyOf, id);
  const auto fields = writtenOnMatch(
      kind, {mbid ? *mbid : std::string_view(), spotifyId ? *spotifyId : std::string_view(), ""},
      {given.mbid, given.spotifyId, ""});
  for (MatchField field : fields) {
    const bool isMbid = field == MatchField::kMbid;
    Map& ids = isMbid ? imagined.byMbid : imagined.bySpotify;
    Map& of = isMbid ? imagined.mbidOf : imagined.spotifyOf;
    const std::string& value = isMbid ? given.mbid : given.spotifyId;
    // The replaced identifier finds the row no more.
    if (const std::string* old = find(of, id); old != nullptr && !old->empty()) {
      if (const std::string* holder = find(ids, *old); holder != nullptr && *holder == id) {
        forget(ids, std::string(*old));
      }
    }
    remember(of, id, value);
    remember(ids, value, id);
  }
}

std::string CatalogueProbe::imagine(Imagined& imagined, const ProbedName& given) {
  std::string id = fmt::format("{}{}", kImaginedPrefix, nextId_++);
  remember(imagined.mbidOf, id, given.mbid);
  remember(imagined.spotifyOf, id, given.spotifyId);
  if (!given.mbid.empty()) remember(imagined.byMbid, given.mbid, id);
  if (!given.spotifyId.empty()) remember(imagined.bySpotify, given.spotifyId, id);
  return id;
}

template <class Record, class Fetch>
Result<std::string> CatalogueProbe::resolve(Imagined& imagined, const ProbedName& given,
                                            RowKind kind, const Fetch& fetch, bool& created,
                                            store::Transaction& tx) {
  created = false;
  std::string id;
  if (auto lookup = idLookup(given.mbid, given.spotifyId)) {
    auto found = byIdentifier(
        imagined, *lookup,
        [&](IdColumn column, const std::string& value, store::Transaction& on) {
          return fetch(column == IdColumn::kMbid ? LookupColumn::kMbid : LookupColumn::kSpotifyId,
                       value, on);
        },
        tx);
    if (!found) return found.error();
    id = std::move(*found);
  }
  if (id.empty()) {
    auto key = nameKey(given.name, tx);
    if (!key) return key.error();
    if (const std::string* known = find(imagined.byName, *key)) {
      id = *known;
    } else {
      auto row = fetch(LookupColumn::kName, given.name, tx);
      if (!row) return row.error();
      if (row->UUID.empty()) {
        created = true;
        id = imagine(imagined, given);
      } else {
        id = row->UUID;
        meet(imagined, id, row->MusicBrainzID, row->SpotifyID);
      }
      remember(imagined.byName, *key, id);
    }
  }
  writeOnMatch(imagined, kind, id, given);
  return id;
}

Result<std::string> CatalogueProbe::resolveTrack(const ProbedName& track, const std::string& album,
                                                 std::span<const std::string> artists,
                                                 bool& created, store::Transaction& tx) {
  created = false;
  std::string id;
  auto key = nameKey(track.name, tx);
  if (!key) return key.error();
  if (auto lookup = idLookup(track.mbid, track.spotifyId)) {
    std::string storedName;
    auto found = byIdentifier(
        tracks_, *lookup,
        [&](IdColumn column, const std::string& value, store::Transaction& on) {
          auto row = getTrackByCol(
              column == IdColumn::kMbid ? TrackColumn::kMbid : TrackColumn::kSpotifyId, value, on);
          if (row) storedName = row->Name;
          return row;
        },
        tx);
    if (!found) return found.error();
    id = std::move(*found);
    if (!id.empty() && find(trackNames_, id) == nullptr) {
      // A stored track met here first: the key of its own name.
      auto storedKey = nameKey(storedName, tx);
      if (!storedKey) return storedKey.error();
      remember(trackNames_, id, *storedKey);
    }
  }
  if (id.empty() && !artists.empty()) {
    // The imagined tracks and the stored one that match by name, album and a shared artist;
    // the rule takes one of them.
    std::vector<std::string> ids;
    std::vector<std::string> names;
    for (const auto& artist : artists) {
      if (const std::string* known = find(tracks_.byName, trackKey(album, artist, *key))) {
        ids.push_back(*known);
        names.push_back(trackTexts_[*known]);
      }
    }
    if (!isImagined(album)) {
      std::vector<std::string> stored;
      for (const auto& artist : artists) {
        if (!isImagined(artist)) stored.push_back(artist);
      }
      auto row = getTrackWithArtists(track.name, stored, album, tx);
      if (!row) return row.error();
      if (!row->UUID.empty()) {
        meet(tracks_, row->UUID, row->MusicBrainzID, row->SpotifyID);
        auto storedKey = nameKey(row->Name, tx);
        if (!storedKey) return storedKey.error();
        remember(trackNames_, row->UUID, *storedKey);
        ids.push_back(row->UUID);
        names.push_back(row->Name);
      }
    }
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < ids.size(); ++i) {
      candidates.push_back({ids[i], true, sameStoredName(names[i], track.name), 0});
    }
    if (auto chosen = chooseCandidate(candidates)) id = ids[*chosen];
  }
  if (id.empty()) {
    created = true;
    id = imagine(tracks_, track);
    remember(trackNames_, id, *key);
    trackTexts_[id] = track.name;
    for (const auto& artist : artists) remember(tracks_.byName, trackKey(album, artist, *key), id);
  }
  writeOnMatch(tracks_, RowKind::kTrack, id, track);
  return id;
}

Result<ProbeOutcome> CatalogueProbe::probe(const ProbedListen& listen, store::Transaction& tx) {
  ProbeOutcome outcome;
  auto artistsOf = [&](std::span<const ProbedName> names, std::vector<std::string>& ids) -> Status {
    for (const auto& artist : names) {
      bool created = false;
      auto id = resolve<Artist>(artists_, artist, RowKind::kArtist, getArtistByCol, created, tx);
      if (!id) return id.error();
      if (created) outcome.newArtists.push_back(artist.name);
      ids.push_back(std::move(*id));
    }
    return {};
  };
  std::vector<std::string> artists;
  if (Status resolved = artistsOf(listen.artists, artists); !resolved) return resolved.error();
  if (listen.albumArtists) {
    std::vector<std::string> albumArtists;
    if (Status resolved = artistsOf(*listen.albumArtists, albumArtists); !resolved) {
      return resolved.error();
    }
  }
  bool created = false;
  auto album = resolve<Album>(albums_, listen.album, RowKind::kAlbum, getAlbumByCol, created, tx);
  if (!album) return album.error();
  if (created) outcome.newAlbum = listen.album.name;
  auto track = resolveTrack(listen.track, *album, artists, created, tx);
  if (!track) return track.error();
  if (created) outcome.newTrack = listen.track.name;
  outcome.trackNameKey = trackNames_[*track];
  return outcome;
}

}  // namespace tunelark::catalogue
