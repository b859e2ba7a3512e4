// What a user is playing now, as the sources report it: the Navidrome poll's current entry and
// the clients' "now playing" calls (ListenBrainz, Last.fm, Audioscrobbler). This is the one
// store of it: every source writes here and every route that shows it reads here. Each
// report replaces the user's last one and lapses by itself after its lifetime, so a source
// that stops reporting leaves nothing behind; a source that knows playback has stopped
// clears its own report (not another source's). Names are kept as a listen keeps them, cut
// to kLongestName characters (listen_bounds.h).
//
// NowPlayingStore is the interface the sources and the read routes use; CacheNowPlaying keeps
// the reports in the cache (one entry per user, JSON). Safe from any thread, as the cache is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "store/cache.h"
#include "store/sql_time.h"

namespace tunelark::ingest {

struct JellyfinRequest;
struct NavidromeNowPlaying;

struct NowPlaying {
  std::string Track;
  std::string Artist;
  std::string Album;
  std::int64_t Duration = 0;  // seconds; 0 when the source does not say
  std::string Source;         // "navidrome", "listenbrainz", ...
  store::TimePoint ReportedAt{};
  // The report in ListenBrainz's track_metadata shape, as a client sent it; empty for a
  // source that reports the fields above only (trackMetadataOf builds it then).
  boost::json::object Metadata;
};

// The report in ListenBrainz's track_metadata shape: the client's own when it sent one,
// otherwise artist_name, track_name, release_name (when known) and additional_info
// (duration_ms when known, submission_client: the source).
boost::json::object trackMetadataOf(const NowPlaying& playing);

class NowPlayingStore {
 public:
  virtual ~NowPlayingStore() = default;
  // Replaces the user's report; it lapses after `lifetime`.
  virtual void setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                             std::chrono::seconds lifetime) = 0;
  // Removes the user's report when `source` made it: a poll that sees nothing playing must
  // not take away what a client reported meanwhile.
  virtual void clearNowPlaying(std::string_view userUuid, std::string_view source) = 0;
  // The user's report, or nothing when none stands (or the store cannot be read).
  virtual std::optional<NowPlaying> getNowPlaying(std::string_view userUuid) = 0;
};

class CacheNowPlaying : public NowPlayingStore {
 public:
  explicit CacheNowPlaying(store::Cache& cache) : cache_(cache) {}

  void setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                     std::chrono::seconds lifetime) override;
  void clearNowPlaying(std::string_view userUuid, std::string_view source) override;
  std::optional<NowPlaying> getNowPlaying(std::string_view userUuid) override;

 private:
  store::Cache& cache_;
};

// How long a poll's report stands: past the next poll (a minute later), so that a track
// still playing never blinks out between two polls.
inline constexpr std::chrono::seconds kPolledNowPlayingLifetime{150};

// Reports one Navidrome poll's list for the user: the entry of the linked Navidrome account
// (`linkedName`), or the first entry when none is that account's, as seen at `at`; an empty
// list clears.
void reportNavidromeNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                               std::string_view linkedName,
                               const std::vector<NavidromeNowPlaying>& entries, WallTime at);

// Reports what a Jellyfin webhook event says of playback: a start or progress event of a
// track that is not paused stands for the rest of its run time (ten minutes when that is
// unknown or past a day); a stop, or a paused progress event, clears Jellyfin's report. Other
// events change nothing. `at` is when the event arrived.
void reportJellyfinNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                              const JellyfinRequest& event, WallTime at);

}  // namespace tunelark::ingest
