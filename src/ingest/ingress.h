// The ingress endpoint through which media servers and relays push listens: one POST per
// listen, authenticated beforehand by the ingest-token guard. Each request stores its listen
// whole or not at all, in one transaction that is repeated when it collides with a
// concurrent one. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::ingest {

// Handles POST /api/v1/ingress/jellyfin and /api/v1/ingress/multiscrobbler for the account
// `userUuid`, with `ip` the client's 16-byte address (nothing: stored as NULL). Answers 200
// {"message":"success"} when the listen was stored or was a repeat; 400 "Invalid JSON" for a
// Jellyfin body that does not decode; 200 with the decoder's text for a MultiScrobbler body
// that does not; 200 with the parser's text when the listen is refused; 200 "Failed to store
// scrobble" when no transaction can be begun; 200 with the database's text when the commit
// fails; 400 "Unknown ingress type" for any other path. The de-duplication key is claimed
// (SET NX, a short lifetime) before the transaction, given its own lifetime after the commit
// and deleted when nothing was stored; a commit whose answer was lost is read back. A send
// that finds the listen claimed by another send still storing it waits up to 5 s for that
// outcome, and when it does not come (the claim's holder died) goes on to the door, whose
// same-play rule keeps the listen from being stored twice. A play time outside the window is
// answered 200 with the door's reason. `now` dates the listen; `elapsed` measures the wait.
http::Response handleIngress(store::Database& db, store::Cache& cache, const http::Request& r,
                             const std::string& userUuid, const std::optional<std::string>& ip,
                             const WallClock& now = systemWallClock(),
                             const MonotonicClock& elapsed = systemMonotonicClock());

}  // namespace tunelark::ingest
