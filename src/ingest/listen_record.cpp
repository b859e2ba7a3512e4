#include "ingest/listen_record.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "ingest/listen_bounds.h"
#include "ingest/scrobbles.h"
#include "store/sql_time.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

// Logging here keeps the database's own message, which callers replace through withMessage.
ListenFailure failed(ListenStep step, const Error& cause, std::string name = {}) {
  logLine(cause.message);
  return ListenFailure{step, std::move(name), cause};
}

}  // namespace

std::string_view listenTimeRefusal(const ListenRecord& record) {
  auto seconds = [](WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  };
  const std::int64_t at = seconds(record.listenedAt);
  const std::int64_t length = record.stamp == Stamp::kEnd ? record.durationSeconds : 0;
  if (at < kEarliestListen) return kTooOld;
  if (!listenTimeAccepted(at, seconds(record.receivedAt), length)) return kTooNew;
  return {};
}

PlaySpan spanOf(const ListenRecord& record) {
  return playSpan(record.listenedAt, record.durationSeconds, record.stamp, record.source);
}

Result<ListenOutcome> knownPlay(store::Transaction& tx, const ListenRecord& record,
                                DeletedPlays deleted) {
  // The account's row is locked first: two transactions storing plays of one account take
  // turns, and the second's reads, which begin once it holds the lock, see what the first
  // committed. A locking read of the time range instead would also lock the gap up to the
  // next account's first listen, and concurrent imports of different accounts deadlocked on
  // those gaps.
  auto locked = tx.query("SELECT 1 FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) FOR UPDATE",
                         {record.userUuid});
  if (!locked) return locked.error();
  const PlaySpan sent = spanOf(record);
  const std::string from = store::formatSqlTime(earliestCandidate(sent));
  const std::string to = store::formatSqlTime(latestCandidate(sent));
  // One read of both tables, each a range of its (user, created_at) key; the name is compared
  // under the catalogue's collation.
  auto candidates = tx.query(
      "SELECT 0, s.`created_at`, COALESCE(s.`span_start`, s.`created_at`), "
      "COALESCE(s.`span_end`, s.`created_at`), s.`source` FROM `scrobbles` s "
      "JOIN `tracks` t ON t.`uuid` = s.`track` WHERE s.`user` = UUID_TO_BIN(?, true) "
      "AND s.`created_at` BETWEEN ? AND ? AND t.`name` = LEFT(?, 512) "
      "UNION ALL SELECT 1, d.`created_at`, d.`span_start`, d.`span_end`, d.`source` "
      "FROM `deleted_listens` d JOIN `tracks` t ON t.`uuid` = d.`track` "
      "WHERE d.`user` = UUID_TO_BIN(?, true) AND d.`created_at` BETWEEN ? AND ? "
      "AND t.`name` = LEFT(?, 512)",
      {record.userUuid, from, to, record.track, record.userUuid, from, to, record.track});
  if (!candidates) return candidates.error();
  ListenOutcome outcome = ListenOutcome::kStored;
  for (const auto& row : candidates->rows) {
    auto at = store::parseSqlTime(row.text(1));
    auto start = store::parseSqlTime(row.text(2));
    auto end = store::parseSqlTime(row.text(3));
    if (!at || !start || !end) continue;
    const std::string source = row.text(4);
    const bool wasDeleted = row.text(0) == "1";
    if (wasDeleted && deleted == DeletedPlays::kRestore) continue;
    if (!samePlay(PlaySpan{*at, *start, *end, source}, sent, record.stamp)) continue;
    // A deleted play wins over a stored one: the answer to a resend stays the same.
    if (wasDeleted) return ListenOutcome::kDeletedBefore;
    outcome = ListenOutcome::kSamePlay;
  }
  return outcome;
}

std::variant<StoredListen, ListenFailure> storeListen(store::Transaction& tx,
                                                      const ListenRecord& record) {
  if (auto refusal = listenTimeRefusal(record); !refusal.empty()) {
    return StoredListen{ListenOutcome::kRefused, "", std::string(refusal)};
  }
  auto known = knownPlay(tx, record, DeletedPlays::kKeepOut);
  if (!known) return failed(ListenStep::kSamePlay, known.error());
  if (*known != ListenOutcome::kStored) return StoredListen{*known, "", ""};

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
  Status scrobble = insertScrobble(tx, record.userUuid, track->UUID, spanOf(record), record.ip);
  if (!scrobble) return failed(ListenStep::kScrobble, scrobble.error());
  return StoredListen{ListenOutcome::kStored, track->UUID, ""};
}

BatchOutcome storeListens(store::Database& db, const std::vector<ListenRecord>& records) {
  BatchOutcome batch;
  for (size_t first = 0; first < records.size(); first += kListensPerTransaction) {
    const size_t last = std::min(records.size(), first + kListensPerTransaction);
    std::vector<StoredListen> outcomes;
    auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
      outcomes.clear();
      for (size_t i = first; i < last; ++i) {
        auto result = storeListen(tx, records[i]);
        if (const auto* failure = std::get_if<ListenFailure>(&result)) return failure->cause;
        outcomes.push_back(std::move(std::get<StoredListen>(result)));
      }
      return {};
    });
    if (!outcome.ok()) {
      batch.status = outcome.status;
      return batch;
    }
    for (size_t i = first; i < last; ++i) {
      auto& stored = outcomes[i - first];
      metrics::countListen(records[i].source, stored.outcome);
      switch (stored.outcome) {
        case ListenOutcome::kStored:
          ++batch.stored;
          break;
        case ListenOutcome::kSamePlay:
        case ListenOutcome::kDeletedBefore:
          ++batch.repeats;
          break;
        case ListenOutcome::kRefused:
          ++batch.refused;
          break;
      }
      batch.outcomes.push_back(std::move(stored));
    }
  }
  return batch;
}

}  // namespace tunelark::ingest
