#include "catalogue/catalogue_probe.h"

#include <fmt/format.h>

#include "catalogue/artists.h"
#include "catalogue/detail.h"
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

template <class Record, class Fetch>
Result<std::string> CatalogueProbe::resolve(Imagined& imagined, const ProbedName& given,
                                            bool replaceIds, const Fetch& fetch, bool& created,
                                            store::Transaction& tx) {
  created = false;
  std::string id;
  auto fromRow = [&](const Record& row) {
    id = row.UUID;
    if (!isImagined(id) && !id.empty()) {
      remember(imagined.mbidOf, id, row.MusicBrainzID);
      remember(imagined.spotifyOf, id, row.SpotifyID);
    }
  };
  // A miss by MusicBrainz id never falls back to the Spotify id; either falls back to the name.
  if (!given.mbid.empty() || !given.spotifyId.empty()) {
    const bool byMbid = !given.mbid.empty();
    Map& ids = byMbid ? imagined.byMbid : imagined.bySpotify;
    const std::string& value = byMbid ? given.mbid : given.spotifyId;
    if (const std::string* known = find(ids, value)) {
      id = *known;
    } else {
      auto row = fetch(byMbid ? LookupColumn::kMbid : LookupColumn::kSpotifyId, value, tx);
      if (!row) return row.error();
      fromRow(*row);
      if (!id.empty()) remember(ids, value, id);
    }
  }
  if (id.empty()) {
    auto key = nameKey(given.name, tx);
    if (!key) return key.error();
    if (const std::string* known = find(imagined.byName, *key)) {
      id = *known;
    } else {
      auto row = fetch(LookupColumn::kName, given.name, tx);
      if (!row) return row.error();
      fromRow(*row);
      if (id.empty()) {
        created = true;
        id = fmt::format("{}{}", kImaginedPrefix, nextId_++);
        remember(imagined.mbidOf, id, given.mbid);
        remember(imagined.spotifyOf, id, given.spotifyId);
      }
      remember(imagined.byName, *key, id);
    }
  }
  // The identifiers the insert writes on a match: filled in where empty, or (albums)
  // replaced by any other given one.
  for (auto [ids, of, value] :
       {std::tuple{&imagined.byMbid, &imagined.mbidOf, &given.mbid},
        std::tuple{&imagined.bySpotify, &imagined.spotifyOf, &given.spotifyId}}) {
    if (value->empty()) continue;
    const std::string* stored = find(*of, id);
    const bool written = stored == nullptr || stored->empty() || (replaceIds && *stored != *value);
    if (!written) continue;
    remember(*of, id, *value);
    remember(*ids, *value, id);
  }
  return id;
}

Result<std::string> CatalogueProbe::resolveTrack(const ProbedName& track, const std::string& album,
                                                 std::span<const std::string> artists,
                                                 bool& created, store::Transaction& tx) {
  created = false;
  std::string id;
  if (!track.mbid.empty() || !track.spotifyId.empty()) {
    const bool byMbid = !track.mbid.empty();
    Map& ids = byMbid ? tracks_.byMbid : tracks_.bySpotify;
    const std::string& value = byMbid ? track.mbid : track.spotifyId;
    if (const std::string* known = find(ids, value)) {
      id = *known;
    } else {
      auto row = getTrackByCol(byMbid ? TrackColumn::kMbid : TrackColumn::kSpotifyId, value, tx);
      if (!row) return row.error();
      if (!row->UUID.empty()) {
        id = row->UUID;
        auto key = nameKey(row->Name, tx);
        if (!key) return key.error();
        remember(trackNames_, id, *key);
        remember(ids, value, id);
      }
    }
  }
  auto key = nameKey(track.name, tx);
  if (!key) return key.error();
  if (id.empty()) {
    for (const auto& artist : artists) {
      if (const std::string* known = find(tracks_.byName, trackKey(album, artist, *key))) {
        id = *known;
        break;
      }
    }
  }
  if (id.empty() && !isImagined(album)) {
    std::vector<std::string> stored;
    for (const auto& artist : artists) {
      if (!isImagined(artist)) stored.push_back(artist);
    }
    auto row = getTrackWithArtists(track.name, stored, album, tx);
    if (!row) return row.error();
    if (!row->UUID.empty()) {
      id = row->UUID;
      auto storedKey = nameKey(row->Name, tx);
      if (!storedKey) return storedKey.error();
      remember(trackNames_, id, *storedKey);
    }
  }
  if (id.empty()) {
    created = true;
    id = fmt::format("{}{}", kImaginedPrefix, nextId_++);
    remember(trackNames_, id, *key);
    for (const auto& artist : artists) remember(tracks_.byName, trackKey(album, artist, *key), id);
  }
  // A match takes a given MusicBrainz id in place of its own, and every given Spotify id.
  if (!track.mbid.empty()) remember(tracks_.byMbid, track.mbid, id);
  if (!track.spotifyId.empty()) remember(tracks_.bySpotify, track.spotifyId, id);
  return id;
}

Result<ProbeOutcome> CatalogueProbe::probe(const ProbedListen& listen, store::Transaction& tx) {
  ProbeOutcome outcome;
  auto artistsOf = [&](std::span<const ProbedName> names, std::vector<std::string>& ids) -> Status {
    for (const auto& artist : names) {
      bool created = false;
      auto id = resolve<Artist>(artists_, artist, false, getArtistByCol, created, tx);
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
  auto album = resolve<Album>(albums_, listen.album, true, getAlbumByCol, created, tx);
  if (!album) return album.error();
  if (created) outcome.newAlbum = listen.album.name;
  auto track = resolveTrack(listen.track, *album, artists, created, tx);
  if (!track) return track.error();
  if (created) outcome.newTrack = listen.track.name;
  outcome.trackNameKey = trackNames_[*track];
  return outcome;
}

}  // namespace tunelark::catalogue
