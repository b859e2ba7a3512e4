#include "ingest/scrobbles.h"

#include "base/log.h"
#include "platform/crypto.h"
#include "store/sql_time.h"

namespace tunelark::ingest {

std::string polledScrobbleAddress() {
  std::string bytes(16, '\0');
  bytes[10] = bytes[11] = static_cast<char>(0xFF);
  return bytes;
}

Status insertNewScrobble(store::Transaction& tx, std::string_view userUuid,
                         std::string_view trackUuid, const PlaySpan& span,
                         std::optional<std::string> ipBytes) {
  store::SqlParam ip = nullptr;
  if (ipBytes && !ipBytes->empty()) ip = store::Blob{std::move(*ipBytes)};
  std::string uuid = platform::newTimeUUID();
  auto inserted = tx.query(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `created_ip`, `user`, `track`, `source`, "
      "`span_start`, `span_end`) VALUES (UUID_TO_BIN(?, true), ?, ?, UUID_TO_BIN(?, true), "
      "UUID_TO_BIN(?, true), ?, ?, ?)",
      {uuid, store::formatSqlTime(span.at), std::move(ip), std::string(userUuid),
       std::string(trackUuid), std::string(span.source), store::formatSqlTime(span.from),
       store::formatSqlTime(span.to)});
  if (!inserted) return inserted.error();
  // The row's new UUID exists only if this transaction commits, so it tells a commit whose
  // answer was lost from one that never happened.
  tx.setCommitWitness(scrobbleWitness(std::move(uuid)));
  return {};
}

store::Transaction::CommitWitness scrobbleWitness(std::string uuid) {
  return {"SELECT COUNT(*) FROM `scrobbles` WHERE `uuid` = UUID_TO_BIN(?, true)",
          {std::move(uuid)}};
}

Status insertScrobble(store::Transaction& tx, std::string_view userUuid, std::string_view trackUuid,
                      const PlaySpan& span, std::optional<std::string> ipBytes) {
  Status inserted = insertNewScrobble(tx, userUuid, trackUuid, span, std::move(ipBytes));
  if (!inserted) {
    logf("Error inserting scrobble {}  {}", userUuid, inserted.error().message);
    return inserted.error().withMessage("Failed to insert scrobble!");
  }
  return {};
}

Status insertScrobble(store::Transaction& tx, std::string_view userUuid, std::string_view trackUuid,
                      std::string_view source, std::chrono::system_clock::time_point createdAt,
                      std::optional<std::string> ipBytes) {
  return insertScrobble(tx, userUuid, trackUuid, playSpan(createdAt, 0, Stamp::kStart, source),
                        std::move(ipBytes));
}

bool checkIfScrobbleExists(store::Database& db, std::string_view userUuid,
                           std::chrono::system_clock::time_point createdAt,
                           std::string_view source) {
  store::SqlParam params[] = {std::string(userUuid), store::formatSqlTime(createdAt),
                              std::string(source)};
  auto counted = store::getDbCount(db,
                                   "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = "
                                   "UUID_TO_BIN(?, true) AND `created_at` = ? AND `source` = ?",
                                   params);
  if (!counted) {
    printText("Error fetching scrobble exists count: " + counted.error().message);
    return true;
  }
  return *counted != 0;
}

}  // namespace tunelark::ingest
