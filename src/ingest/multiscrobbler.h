// The MultiScrobbler webhook: the JSON record a MultiScrobbler relay sends for one play, and
// its conversion into one scrobble matched to the shared catalogue, with the same play
// suppressed for 24 hours. Stateless functions, safe from any thread; the parser works on the
// caller's transaction and never commits or rolls it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "ingest/dedup_key.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::ingest {

// A play time as the record gave it: the wall-clock reading at the sender's offset, kept so
// that the de-duplication text shows the time and offset that were sent. An offset of zero
// is the process's own zone, UTC, whether it was sent as "Z" or as "+00:00".
using PlayTime = Rfc3339Time;

// An RFC 3339 date-time: "2021-08-15T10:11:12.5Z", "2021-08-15T22:11:12+12:00".
std::optional<PlayTime> parseRfc3339(std::string_view text);

// "2021-08-15 10:11:12.5 +0000 UTC": date, time with the fraction only when it is not zero
// (trailing zeros dropped), offset, and the zone's abbreviation, which a zone without one
// replaces by the offset again ("+1200 +1200"). An unset time is "0001-01-01 00:00:00 +0000 UTC".
std::string formatPlayTime(const PlayTime& time);

struct MultiScrobblerRequest {
  std::vector<std::string> Artists;
  std::string Album;
  std::string Track;
  PlayTime PlayedAt;  // the unset time when the record has none
  bool hasPlayedAt = false;
  std::int64_t Duration = 0;  // seconds
};

// Decodes the first JSON value of the body ("artists", "album", "track", "playDate",
// "duration", matched without regard to letter case). The error text is the decoder's own,
// and is shown to the caller.
Result<MultiScrobblerRequest> decodeMultiScrobblerRequest(std::string_view body);

// The record's de-duplication key: MD5 of "<play time>:<track>:" followed by the account's
// UUID, living 24 hours.
DedupKey multiScrobblerDedupKey(std::string_view userUuid, const MultiScrobblerRequest& data);

// Turns the record into one scrobble (source "multiscrobbler", at the play time, or at the
// time of processing when the record has none; a duration beyond a day is stored as none).
// Returns the key to write once the transaction has committed, or nothing for a repeat.
// Fails with "Failed to map artist: " followed by the name that failed, "Failed to map
// album" or "Failed to map track" (cause logged, the database's error kept with its kind);
// with the door's reason (ingest::kTooOld, kTooNew), before anything is stored, for a play
// time before 2002-10-01 or an hour or more past `now` (listen_bounds.h).
Result<std::optional<DedupKey>> ParseMultiScrobblerInput(store::Cache& cache,
                                                         std::string_view userUUID,
                                                         const MultiScrobblerRequest& data,
                                                         const std::optional<std::string>& ip,
                                                         store::Transaction& tx,
                                                         const WallClock& now = systemWallClock());

// ParseMultiScrobblerInput without the repeat check, for a caller that has claimed the key
// itself: the door, giving the key to write once the transaction commits and what the door
// made of the listen (a refusal among them).
Result<KeyedListen> storeMultiScrobblerListen(std::string_view userUUID,
                                              const MultiScrobblerRequest& data,
                                              const std::optional<std::string>& ip,
                                              store::Transaction& tx,
                                              const WallClock& now = systemWallClock());

}  // namespace tunelark::ingest
