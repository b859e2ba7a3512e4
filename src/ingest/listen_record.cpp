#include "ingest/listen_record.h"

#include <algorithm>

#include "base/log.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "ingest/listen_bounds.h"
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
  // The account's row is locked first: two transactions storing plays of one account take
  // turns, and the second's reads, which begin once it holds the lock, see what the first
  // committed. A locking read of the time range instead would also lock the gap up to the
  // next account's first listen, and concurrent imports of different accounts deadlocked on
  // those gaps.
  auto locked = tx.query("SELECT 1 FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) FOR UPDATE",
                         {std::string(userUuid)});
  if (!locked) return locked.error();
  auto candidates = tx.query(
      "SELECT BIN_TO_UUID(`track`, true) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true) "
      "AND `created_at` BETWEEN ? AND ?",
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
  // Whatever a source passed, a length beyond a day is none: the column holds 32 bits, and a
  // length the database refused would fail the listen's whole batch on every resend.
  auto track =
      catalogue::insertTrack(record.track, trackLength(record.durationSeconds), record.trackMbid,
                             record.trackSpotifyId, album->UUID, artists, tx);
  if (!track) return failed(ListenStep::kTrack, track.error());
  Status scrobble =
      insertScrobble(tx, record.userUuid, track->UUID, record.source, record.listenedAt, record.ip);
  if (!scrobble) return failed(ListenStep::kScrobble, scrobble.error());
  return StoredListen{track->UUID, false};
}

BatchOutcome storeListens(store::Database& db, const std::vector<ListenRecord>& records) {
  BatchOutcome batch;
  for (size_t first = 0; first < records.size(); first += kListensPerTransaction) {
    const size_t last = std::min(records.size(), first + kListensPerTransaction);
    size_t stored = 0;
    size_t repeats = 0;
    auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
      stored = repeats = 0;
      for (size_t i = first; i < last; ++i) {
        auto result = storeListen(tx, records[i]);
        if (const auto* failure = std::get_if<ListenFailure>(&result)) return failure->cause;
        if (std::get<StoredListen>(result).repeat) {
          ++repeats;
        } else {
          ++stored;
        }
      }
      return {};
    });
    if (!outcome.ok()) {
      batch.status = outcome.status;
      return batch;
    }
    batch.stored += stored;
    batch.repeats += repeats;
  }
  return batch;
}

}  // namespace tunelark::ingest
