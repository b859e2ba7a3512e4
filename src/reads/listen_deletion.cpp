#include "reads/listen_deletion.h"

#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/responses.h"
#include "reads/period_counts.h"
#include "store/transaction_retry.h"

namespace tunelark::reads {
namespace {

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// The counts kept beside the listens (migrations 0005 and 0008), less one listen of `track` by
// `user` (both 16-byte keys) at `createdAt` (as the database wrote it); a count that falls to
// zero takes its row with it.
Status uncountListen(store::Transaction& tx, const std::string& user, const std::string& track,
                     const std::string& createdAt) {
  const std::vector<std::pair<const char*, std::vector<store::SqlParam>>> statements = {
      {"UPDATE `user_slot_counts` SET `listens` = `listens` - 1 WHERE `user` = ? AND `slot` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 900)",
       {store::Blob{user}, createdAt}},
      {"DELETE FROM `user_slot_counts` WHERE `user` = ? AND `slot` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 900) AND `listens` <= 0",
       {store::Blob{user}, createdAt}},
      {"UPDATE `user_hour_counts` SET `listens` = `listens` - 1 WHERE `user` = ? AND `hour` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 3600)",
       {store::Blob{user}, createdAt}},
      {"DELETE FROM `user_hour_counts` WHERE `user` = ? AND `hour` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 3600) AND `listens` <= 0",
       {store::Blob{user}, createdAt}},
      {"UPDATE `user_day_counts` SET `listens` = `listens` - 1 WHERE `user` = ? AND `day` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 86400)",
       {store::Blob{user}, createdAt}},
      {"DELETE FROM `user_day_counts` WHERE `user` = ? AND `day` = "
       "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', ?) / 86400) AND `listens` <= 0",
       {store::Blob{user}, createdAt}},
      {"UPDATE `user_listen_counts` SET `listens` = `listens` - 1 WHERE `user` = ?",
       {store::Blob{user}}},
      {"DELETE FROM `user_listen_counts` WHERE `user` = ? AND `listens` <= 0", {store::Blob{user}}},
      {"UPDATE `user_track_plays` SET `plays` = `plays` - 1, `chart_plays` = `chart_plays` - "
       "(SELECT COUNT(*) FROM `track_album` WHERE `track_album`.`track` = ?) "
       "WHERE `user` = ? AND `track` = ?",
       {store::Blob{track}, store::Blob{user}, store::Blob{track}}},
      {"DELETE FROM `user_track_plays` WHERE `user` = ? AND `track` = ? AND `plays` <= 0",
       {store::Blob{user}, store::Blob{track}}},
      {"UPDATE `user_artist_plays` JOIN `track_artist` "
       "ON `track_artist`.`artist` = `user_artist_plays`.`artist` "
       "SET `user_artist_plays`.`plays` = `user_artist_plays`.`plays` - 1 "
       "WHERE `user_artist_plays`.`user` = ? AND `track_artist`.`track` = ?",
       {store::Blob{user}, store::Blob{track}}},
      {"DELETE `user_artist_plays` FROM `user_artist_plays` JOIN `track_artist` "
       "ON `track_artist`.`artist` = `user_artist_plays`.`artist` "
       "WHERE `user_artist_plays`.`user` = ? AND `track_artist`.`track` = ? "
       "AND `user_artist_plays`.`plays` <= 0",
       {store::Blob{user}, store::Blob{track}}},
      {"UPDATE `user_album_plays` JOIN `track_album` "
       "ON `track_album`.`album` = `user_album_plays`.`album` "
       "SET `user_album_plays`.`plays` = `user_album_plays`.`plays` - 1 "
       "WHERE `user_album_plays`.`user` = ? AND `track_album`.`track` = ?",
       {store::Blob{user}, store::Blob{track}}},
      {"DELETE `user_album_plays` FROM `user_album_plays` JOIN `track_album` "
       "ON `track_album`.`album` = `user_album_plays`.`album` "
       "WHERE `user_album_plays`.`user` = ? AND `track_album`.`track` = ? "
       "AND `user_album_plays`.`plays` <= 0",
       {store::Blob{user}, store::Blob{track}}},
  };
  for (const auto& [sql, params] : statements) {
    auto done = tx.query(sql, std::span<const store::SqlParam>(params.data(), params.size()));
    if (!done) return done.error();
  }
  return {};
}

}  // namespace

Result<Deletion> deleteScrobble(store::Database& db, std::string_view ownerUuid,
                                std::string_view listenUuid) {
  Deletion deletion = Deletion::kNotFound;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    deletion = Deletion::kNotFound;
    // The owner's row first, as a rebuild of the owner's period counts and the storing of a
    // listen take it, so that they wait for each other rather than deadlock.
    auto owner = tx.query(
        "SELECT 1 FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) "
        "LOCK IN SHARE MODE",
        {std::string(ownerUuid)});
    if (!owner) return owner.error();
    // The owner is part of the condition, so another user's listen is never touched. The row
    // is locked, so that of two removals of one listen only one uncounts it.
    auto found = tx.query(
        "SELECT `user`, `track`, `created_at` FROM `scrobbles` WHERE `uuid` = UUID_TO_BIN(?, true) "
        "AND `user` = UUID_TO_BIN(?, true) FOR UPDATE",
        {std::string(listenUuid), std::string(ownerUuid)});
    if (!found) return found.error();
    if (found->rows.empty()) return {};
    std::string user = found->rows[0].text(0), track = found->rows[0].text(1),
                createdAt = found->rows[0].text(2);
    // Remembered, so that the same play sent again by any source, or imported again, is not
    // stored again (ingest/same_play.h); a row stored before spans were kept is a point.
    auto remembered = tx.query(
        "INSERT INTO `deleted_listens` (`uuid`, `user`, `track`, `created_at`, `span_start`, "
        "`span_end`, `source`) SELECT `uuid`, `user`, `track`, `created_at`, "
        "COALESCE(`span_start`, `created_at`), COALESCE(`span_end`, `created_at`), `source` "
        "FROM `scrobbles` WHERE `uuid` = UUID_TO_BIN(?, true)",
        {std::string(listenUuid)});
    if (!remembered) return remembered.error();
    auto removed = tx.query("DELETE FROM `scrobbles` WHERE `uuid` = UUID_TO_BIN(?, true)",
                            {std::string(listenUuid)});
    if (!removed) return removed.error();
    if (removed->affectedRows != 1) return {};
    if (Status uncounted = uncountListen(tx, user, track, createdAt); !uncounted) return uncounted;
    if (Status uncounted = uncountPeriodListen(tx, user, track, createdAt); !uncounted) {
      return uncounted;
    }
    deletion = Deletion::kDeleted;
    return {};
  });
  if (!outcome.ok()) {
    logf("{}: {}", kDeleteFailure, outcome.status.error().message);
    return Error{kDeleteFailure};
  }
  return deletion;
}

http::Response deleteScrobbleRoute(store::Database& db, const http::Request& /*request*/,
                                   const accounts::CustomClaims& claims,
                                   const std::string& listenUuid) {
  if (!isUuidText(listenUuid)) return http::throwBadReq("Invalid UUID");
  auto deleted = deleteScrobble(db, claims.sub, listenUuid);
  if (!deleted) return http::throwOkError(deleted.error().message);
  // Status 200, as every error of the API that is not the caller's malformed input.
  if (*deleted == Deletion::kNotFound) return http::throwOkError(kScrobbleNotFound);
  return http::throwOkMessage("Scrobble deleted");
}

}  // namespace tunelark::reads
