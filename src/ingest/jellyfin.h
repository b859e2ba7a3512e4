// The Jellyfin webhook: the body a Jellyfin server's webhook plugin sends for a playback event,
// and its conversion into at most one scrobble, matched to the shared catalogue, with repeats
// of the same item suppressed for the length of the track. Stateless functions, safe from any
// thread; the parser works on the caller's transaction and never commits or rolls it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "ingest/dedup_key.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::ingest {

struct JellyfinRequest {
  std::string Album;
  std::string Artist;
  std::string ClientName;
  std::string DeviceID;
  std::string DeviceName;
  bool IsAutomated = false;
  bool IsPaused = false;
  std::string ItemID;
  std::string ItemType;
  std::string MediaSourceID;
  std::string Name;
  std::string NotificationType;
  std::string Overview;
  std::string PlaybackPosition;
  std::int64_t PlaybackPositionTicks = 0;
  std::string ProviderMusicbrainzalbum;
  std::string ProviderMusicbrainzalbumartist;
  std::string ProviderMusicbrainzartist;
  std::string ProviderMusicbrainzreleasegroup;
  std::string ProviderMusicbrainztrack;
  std::string RunTime;
  std::int64_t RunTimeTicks = 0;
  std::string ServerID;
  std::string ServerName;
  std::string ServerURL;
  std::string ServerVersion;
  std::string Timestamp;
  std::string UserID;
  std::string Username;
  std::string UtcTimestamp;
  std::int64_t Year = 0;
};

// Decodes the first JSON value of the body: an object (or null) whose members match the
// record's keys without regard to letter case. A member of the wrong type anywhere fails the
// whole body; unknown members are ignored. The error text is the decoder's, for the log.
Result<JellyfinRequest> decodeJellyfinRequest(std::string_view body);

// Hours, minutes and seconds from the start of "h:m:s" as seconds; 0 unless all three numbers
// are there. What follows the seconds is ignored ("00:03:45.5000000" is 225).
std::int64_t timestampToSeconds(std::string_view timestamp);

// The event's de-duplication key: MD5 of "UserID:Name:Artist:Album:ServerID" followed
// directly by the account's UUID, living for the track's run time (0: no expiry).
DedupKey jellyfinDedupKey(std::string_view userUuid, const JellyfinRequest& jf);

// Turns one event into one scrobble (source "jellyfin", time of processing, stamped on
// arrival, address `ip`; a run time beyond a day is stored as no length, while the key lives
// for it as sent). Returns the key to write once the transaction has committed, or nothing
// when the event is a repeat (its key is in the cache, or the door recognised the play) and
// nothing was stored. Fails, in this order of checks,
// with "Media type not audio", "Missing artist data", "Missing album data", "Missing track
// data", then "Failed to map artist", "Failed to map album" or "Failed to map track" (cause
// logged, the database's error kept with its kind so that conflicts can be retried). `now`
// gives the time of processing.
Result<std::optional<DedupKey>> ParseJellyfinInput(store::Cache& cache, std::string_view userUUID,
                                                   const JellyfinRequest& jf,
                                                   const std::optional<std::string>& ip,
                                                   store::Transaction& tx,
                                                   const WallClock& now = systemWallClock());

// ParseJellyfinInput without the repeat check, for a caller that has claimed the key itself:
// the event's checks and the door, giving the key to write once the transaction commits and
// what the door made of the listen.
Result<KeyedListen> storeJellyfinListen(std::string_view userUUID, const JellyfinRequest& jf,
                                        const std::optional<std::string>& ip,
                                        store::Transaction& tx,
                                        const WallClock& now = systemWallClock());

}  // namespace tunelark::ingest
