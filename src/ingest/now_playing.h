// What a user is playing now, as the sources report it: the Navidrome poll's current entry
// today, any client that reports "playing now" later. Each report replaces the user's last
// one and lapses by itself after its lifetime, so a source that stops reporting leaves
// nothing behind; a source that knows playback has stopped clears it.
//
// NowPlayingStore is the interface the sources and the read route use; CacheNowPlaying keeps
// the reports in the cache (one entry per user, JSON). Safe from any thread, as the cache is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cache.h"
#include "store/sql_time.h"

namespace tunelark::ingest {

struct NavidromeNowPlaying;

struct NowPlaying {
  std::string Track;
  std::string Artist;
  std::string Album;
  std::int64_t Duration = 0;  // seconds; 0 when the source does not say
  std::string Source;         // "navidrome", ...
  store::TimePoint ReportedAt{};
};

class NowPlayingStore {
 public:
  virtual ~NowPlayingStore() = default;
  // Replaces the user's report; it lapses after `lifetime`.
  virtual void setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                             std::chrono::seconds lifetime) = 0;
  virtual void clearNowPlaying(std::string_view userUuid) = 0;
  // The user's report, or nothing when none stands (or the store cannot be read).
  virtual std::optional<NowPlaying> getNowPlaying(std::string_view userUuid) = 0;
};

class CacheNowPlaying : public NowPlayingStore {
 public:
  explicit CacheNowPlaying(store::Cache& cache) : cache_(cache) {}

  void setNowPlaying(std::string_view userUuid, const NowPlaying& playing,
                     std::chrono::seconds lifetime) override;
  void clearNowPlaying(std::string_view userUuid) override;
  std::optional<NowPlaying> getNowPlaying(std::string_view userUuid) override;

 private:
  store::Cache& cache_;
};

// How long a poll's report stands: past the next poll (a minute later), so that a track
// still playing never blinks out between two polls.
inline constexpr std::chrono::seconds kPolledNowPlayingLifetime{150};

// Reports one Navidrome poll's list for the user: the entry of the linked Navidrome account
// (`linkedName`), or the first entry when none is that account's; an empty list clears.
void reportNavidromeNowPlaying(NowPlayingStore& store, std::string_view userUuid,
                               std::string_view linkedName,
                               const std::vector<NavidromeNowPlaying>& entries);

}  // namespace tunelark::ingest
