#include "imports/history_export.h"

#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "store/sql_time.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;

constexpr size_t kPageRows = 1000;
constexpr size_t kChunkBytes = size_t{64} * 1024;

struct ArtistRow {
  std::string name, mbid, spotifyId, img;
};
struct AlbumRow {
  std::string uuid, name, mbid, spotifyId, img;
};

constexpr const char* kPageColumns =
    "SELECT BIN_TO_UUID(s.`uuid`, true), s.`created_at`, s.`source`, BIN_TO_UUID(s.`track`, "
    "true), t.`name`, t.`length`, t.`mbid`, t.`spotify_id` FROM `scrobbles` s JOIN `tracks` t "
    "ON t.`uuid` = s.`track` WHERE s.`user` = UUID_TO_BIN(?, true) ";
constexpr const char* kPageOrder = "ORDER BY s.`created_at`, s.`uuid` LIMIT 1000";

std::string placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += i == 0 ? "UUID_TO_BIN(?, true)" : ", UUID_TO_BIN(?, true)";
  return text;
}

// The catalogue rows of one page's tracks, read in three statements.
struct PageCatalogue {
  std::map<std::string, std::vector<ArtistRow>> artists;       // by track
  std::map<std::string, AlbumRow> albums;                      // by track, its first album
  std::map<std::string, std::vector<ArtistRow>> albumArtists;  // by album
};

ArtistRow artistOf(const store::Row& row, size_t from) {
  return ArtistRow{row.text(from), row.text(from + 1), row.text(from + 2), row.text(from + 3)};
}

Result<PageCatalogue> readCatalogue(store::Database& db, const std::vector<std::string>& tracks) {
  PageCatalogue page;
  std::vector<store::SqlParam> params(tracks.begin(), tracks.end());
  // Artists in a fixed order (the links keep none), so that two exports of one history agree.
  auto artists = db.query(
      "SELECT BIN_TO_UUID(l.`track`, true), a.`name`, a.`mbid`, a.`spotify_id`, a.`img` FROM "
      "`track_artist` l JOIN `artists` a ON a.`uuid` = l.`artist` WHERE l.`track` IN (" +
          placeholders(tracks.size()) + ") ORDER BY l.`track`, a.`name`, a.`uuid`",
      params);
  if (!artists) return artists.error();
  for (const auto& row : artists->rows) page.artists[row.text(0)].push_back(artistOf(row, 1));
  auto albums = db.query(
      "SELECT BIN_TO_UUID(l.`track`, true), BIN_TO_UUID(a.`uuid`, true), a.`name`, a.`mbid`, "
      "a.`spotify_id`, a.`img` FROM `track_album` l JOIN `albums` a ON a.`uuid` = l.`album` "
      "WHERE l.`track` IN (" +
          placeholders(tracks.size()) + ") ORDER BY l.`track`, a.`uuid`",
      params);
  if (!albums) return albums.error();
  std::vector<store::SqlParam> albumIds;
  for (const auto& row : albums->rows) {
    auto [at, added] = page.albums.try_emplace(
        row.text(0), AlbumRow{row.text(1), row.text(2), row.text(3), row.text(4), row.text(5)});
    if (added) albumIds.emplace_back(at->second.uuid);
  }
  if (albumIds.empty()) return page;
  auto albumArtists = db.query(
      "SELECT BIN_TO_UUID(l.`album`, true), a.`name`, a.`mbid`, a.`spotify_id`, a.`img` FROM "
      "`album_artist` l JOIN `artists` a ON a.`uuid` = l.`artist` WHERE l.`album` IN (" +
          placeholders(albumIds.size()) + ") ORDER BY l.`album`, a.`name`, a.`uuid`",
      albumIds);
  if (!albumArtists) return albumArtists.error();
  for (const auto& row : albumArtists->rows) {
    page.albumArtists[row.text(0)].push_back(artistOf(row, 1));
  }
  return page;
}

json::array artistsJson(const std::vector<ArtistRow>& artists) {
  json::array list;
  for (const auto& artist : artists) {
    list.push_back(json::object{{"name", artist.name},
                                {"mbid", artist.mbid},
                                {"spotify_id", artist.spotifyId},
                                {"img", artist.img}});
  }
  return list;
}

// One listen in ListenBrainz's layout, with tunelark's own member beside it.
std::string listenLine(const store::Row& row, const PageCatalogue& page) {
  const std::string track = row.text(3);
  const std::string createdAt = row.text(1);
  auto at = store::parseSqlTime(createdAt);
  const std::int64_t seconds =
      at ? std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count() : 0;
  static const std::vector<ArtistRow> kNoArtists;
  auto found = page.artists.find(track);
  const auto& artists = found == page.artists.end() ? kNoArtists : found->second;
  auto album = page.albums.find(track);

  json::array names;
  json::array mbids;
  std::string joined;
  bool everyMbid = !artists.empty();
  for (const auto& artist : artists) {
    names.emplace_back(artist.name);
    if (!joined.empty()) joined += "; ";
    joined += artist.name;
    if (artist.mbid.empty()) everyMbid = false;
    mbids.emplace_back(artist.mbid);
  }
  json::object info;
  info["artist_names"] = std::move(names);
  if (everyMbid) info["artist_mbids"] = std::move(mbids);
  if (album != page.albums.end() && !album->second.mbid.empty()) {
    info["release_mbid"] = album->second.mbid;
  }
  if (!row.text(6).empty()) info["recording_mbid"] = row.text(6);
  if (!row.text(7).empty()) info["spotify_id"] = "https://open.spotify.com/track/" + row.text(7);
  const std::int64_t length = std::strtoll(row.text(5).c_str(), nullptr, 10);
  if (length > 0) info["duration_ms"] = length * 1000;
  info["source"] = row.text(2);
  info["submission_client"] = "tunelark";

  json::object metadata;
  metadata["artist_name"] = joined;
  metadata["track_name"] = row.text(4);
  if (album != page.albums.end()) metadata["release_name"] = album->second.name;
  metadata["additional_info"] = std::move(info);

  json::object own;
  // The exact time: ListenBrainz's is whole seconds.
  std::string exact = createdAt;
  if (auto space = exact.find(' '); space != std::string::npos) exact[space] = 'T';
  own["listened_at"] = exact + "Z";
  own["source"] = row.text(2);
  own["artists"] = artistsJson(artists);
  if (album != page.albums.end()) {
    auto albumArtists = page.albumArtists.find(album->second.uuid);
    own["album"] = json::object{
        {"name", album->second.name},
        {"mbid", album->second.mbid},
        {"spotify_id", album->second.spotifyId},
        {"img", album->second.img},
        {"artists", albumArtists == page.albumArtists.end() ? json::array()
                                                            : artistsJson(albumArtists->second)}};
  }
  own["track"] = json::object{{"name", row.text(4)},
                              {"mbid", row.text(6)},
                              {"spotify_id", row.text(7)},
                              {"duration", length}};

  json::object line;
  line["listened_at"] = seconds;
  line["track_metadata"] = std::move(metadata);
  line["tunelark"] = std::move(own);
  return json::serialize(line) + "\n";
}

}  // namespace

Status exportHistory(store::Database& db, std::string_view userUuid,
                     const std::function<bool(std::string_view chunk)>& write) {
  std::string chunk;
  std::string lastTime;
  std::string lastUuid;
  for (;;) {
    // Keyset pages by (created_at, uuid): each page starts where the last ended, however
    // long the history, and a listen stored meanwhile is neither skipped nor repeated.
    auto page = lastUuid.empty()
                    ? db.query(std::string(kPageColumns) + kPageOrder, {std::string(userUuid)})
                    : db.query(std::string(kPageColumns) +
                                   "AND (s.`created_at` > ? OR (s.`created_at` = ? AND s.`uuid` > "
                                   "UUID_TO_BIN(?, true))) " +
                                   kPageOrder,
                               {std::string(userUuid), lastTime, lastTime, lastUuid});
    if (!page) return page.error();
    if (page->rows.empty()) break;
    std::vector<std::string> tracks;
    for (const auto& row : page->rows) tracks.push_back(row.text(3));
    auto catalogue = readCatalogue(db, tracks);
    if (!catalogue) return catalogue.error();
    for (const auto& row : page->rows) {
      std::string line = listenLine(row, *catalogue);
      if (!chunk.empty() && chunk.size() + line.size() > kChunkBytes) {
        if (!write(chunk)) return {};
        chunk.clear();
      }
      chunk += line;
    }
    lastUuid = page->rows.back().text(0);
    lastTime = page->rows.back().text(1);
    if (page->rows.size() < kPageRows) break;
  }
  if (!chunk.empty() && !write(chunk)) return {};
  return {};
}

}  // namespace tunelark::imports
