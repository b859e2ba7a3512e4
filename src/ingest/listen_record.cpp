#include "ingest/listen_record.h"

#include "base/log.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "ingest/scrobbles.h"
#include "store/sql_time.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

ListenFailure failed(ListenStep step, const Error& cause, std::string name = {}) {
  logLine(cause.message);
  return ListenFailure{step, std::move(name), cause};
}

}  // namespace

Result<bool> samePlayStored(store::Transaction& tx, std::string_view userUuid,
                            std::chrono::system_clock::time_point at, std::string_view track) {
  // The time range alone is read with the lock, so that only scrobble rows are locked and a
  // concurrent listen of the same track by another user never waits here.
  auto candidates = tx.query(
      "SELECT BIN_TO_UUID(`track`, true) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true) "
      "AND `created_at` BETWEEN ? AND ? FOR UPDATE",
      {std::string(userUuid), store::formatSqlTime(at - kSamePlayWindow),
       store::formatSqlTime(at + kSamePlayWindow)});
  if (!candidates) return candidates.error();
  for (const auto& row : candidates->rows) {
    if (!row[0]) continue;
    auto named = tx.query(
        "SELECT COUNT(*) FROM `tracks` WHERE `uuid` = UUID_TO_BIN(?, true) AND `name` = "
        "LEFT(?, 512)",
        {*row[0], std::string(track)});
    if (!named) return named.error();
    if (!named->rows.empty() && named->rows[0][0] && *named->rows[0][0] != "0") return true;
  }
  return false;
}

std::variant<StoredListen, ListenFailure> storeListen(store::Transaction& tx,
                                                      const ListenRecord& record) {
  if (record.samePlay == SamePlay::kRecognise) {
    auto stored = samePlayStored(tx, record.userUuid, record.listenedAt, record.track);
    if (!stored) return failed(ListenStep::kSamePlay, stored.error());
    if (*stored) return StoredListen{"", true};
  }

  auto mapArtists = [&tx](const std::vector<ListenArtist>& list, ListenStep step,
                          std::vector<std::string>& uuids) -> std::optional<ListenFailure> {
    uuids.reserve(list.size());
    for (const auto& artist : list) {
      auto stored =
          catalogue::insertArtist(artist.name, artist.mbid, artist.spotifyId, artist.img, tx);
      if (!stored) return failed(step, stored.error(), artist.name);
      uuids.push_back(stored->UUID);
    }
    return std::nullopt;
  };
  std::vector<std::string> artists;
  if (auto failure = mapArtists(record.artists, ListenStep::kArtist, artists)) return *failure;
  std::vector<std::string> albumArtists;
  if (record.albumArtists) {
    if (auto failure = mapArtists(*record.albumArtists, ListenStep::kAlbumArtist, albumArtists)) {
      return *failure;
    }
  } else {
    albumArtists = artists;
  }
  auto album = catalogue::insertAlbum(record.album, record.albumMbid, record.albumSpotifyId,
                                      albumArtists, record.albumImg, tx);
  if (!album) return failed(ListenStep::kAlbum, album.error());
  auto track = catalogue::insertTrack(record.track, record.durationSeconds, record.trackMbid,
                                      record.trackSpotifyId, album->UUID, artists, tx);
  if (!track) return failed(ListenStep::kTrack, track.error());
  Status scrobble =
      insertScrobble(tx, record.userUuid, track->UUID, record.source, record.listenedAt, record.ip);
  if (!scrobble) return failed(ListenStep::kScrobble, scrobble.error());
  return StoredListen{track->UUID, false};
}

BatchOutcome storeListens(store::Database& db, const std::vector<ListenRecord>& records) {
  BatchOutcome batch;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    batch.stored = batch.repeats = 0;
    for (const auto& record : records) {
      auto stored = storeListen(tx, record);
      if (const auto* failure = std::get_if<ListenFailure>(&stored)) return failure->cause;
      if (std::get<StoredListen>(stored).repeat) {
        ++batch.repeats;
      } else {
        ++batch.stored;
      }
    }
    return {};
  });
  batch.status = outcome.status;
  return batch;
}

}  // namespace tunelark::ingest
