// Removing one stored listen at its owner's request. Only the `scrobbles` row goes: the
// catalogue (artist, album, track and their links) stays, as other listens may name it.
//
// The de-duplication key of a removed listen stays in the cache for the rest of its
// lifetime, so a client that sends the same listen again within it is answered as for a
// repeat and the listen does not come back; after that, a resend stores it anew.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "accounts/login_tokens.h"
#include "base/result.h"
#include "http/message.h"
#include "store/database.h"

namespace tunelark::reads {

inline constexpr const char* kScrobbleNotFound = "Scrobble not found";
inline constexpr const char* kDeleteFailure = "Failed to delete scrobble";

enum class Deletion { kDeleted, kNotFound };

// Removes the listen `listenUuid` when `ownerUuid` owns it, and uncounts it from the counts
// kept beside the listens, in one transaction, remembering it in `deleted_listens` so that
// the same play is not stored again (ingest/listen_record.h). kNotFound for a
// listen of another user or of nobody (nothing is removed); kDeleteFailure for a database
// failure, logged.
Result<Deletion> deleteScrobble(store::Database& db, std::string_view ownerUuid,
                                std::string_view listenUuid);

// DELETE /scrobbles/{uuid} behind the access-token guard, for the token's subject: 200
// {"message":"Scrobble deleted"}; 400 "Invalid UUID" for a path that is not a UUID; 200 with
// kScrobbleNotFound for a listen the caller does not own, or kDeleteFailure when the database
// fails.
http::Response deleteScrobbleRoute(store::Database& db, const http::Request& request,
                                   const accounts::CustomClaims& claims,
                                   const std::string& listenUuid);

}  // namespace tunelark::reads
