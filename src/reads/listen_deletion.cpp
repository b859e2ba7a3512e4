#include "reads/listen_deletion.h"

#include "base/log.h"
#include "http/responses.h"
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

}  // namespace

Result<Deletion> deleteScrobble(store::Database& db, std::string_view ownerUuid,
                                std::string_view listenUuid) {
  Deletion deletion = Deletion::kNotFound;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    deletion = Deletion::kNotFound;
    // The owner is part of the condition, so another user's listen is never touched.
    auto removed = tx.query(
        "DELETE FROM `scrobbles` WHERE `uuid` = UUID_TO_BIN(?, true) "
        "AND `user` = UUID_TO_BIN(?, true)",
        {std::string(listenUuid), std::string(ownerUuid)});
    if (!removed) return removed.error();
    if (removed->affectedRows == 0) return {};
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
