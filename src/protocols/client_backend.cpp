#include "protocols/client_backend.h"

#include "protocols/playing_now.h"

namespace tunelark::protocols {

Result<std::optional<accounts::User>> PoolClientBackend::userByUsername(std::string_view username) {
  return accounts::findUserByUsername(db_, username);
}

Result<std::optional<accounts::User>> PoolClientBackend::userByUuid(std::string_view uuid) {
  return accounts::findUserByUUID(db_, uuid);
}

Result<std::optional<std::string>> PoolClientBackend::activeToken(std::string_view uuid) {
  auto rows =
      db_.query("SELECT `token` FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) AND `active` = 1",
                {std::string(uuid)});
  if (!rows) return rows.error();
  if (rows->rows.empty()) return std::optional<std::string>();
  return rows->rows[0][0];
}

ingest::BatchOutcome PoolClientBackend::storeListens(
    const std::vector<ingest::ListenRecord>& records) {
  return ingest::storeListens(db_, records);
}

void PoolClientBackend::setPlayingNow(std::string_view userUuid,
                                      const boost::json::object& trackMetadata,
                                      std::optional<std::chrono::seconds> length,
                                      std::string_view source, WallTime at) {
  protocols::setPlayingNow(cache_, userUuid, trackMetadata, length, source, at);
}

}  // namespace tunelark::protocols
