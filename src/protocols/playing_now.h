// What each user is playing now as the clients report it, over the one now-playing store
// (ingest/now_playing.h) that the Navidrome poll writes too. A client's entry is kept until
// the track's duration has passed (ten minutes when it is unknown), so a player that stops
// without saying so is not shown as playing for long. Every protocol writes it in
// ListenBrainz's track_metadata shape, which is also what it is read back in. Stateless
// functions over the shared cache, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "store/cache.h"

namespace tunelark::protocols {

inline constexpr std::chrono::seconds kPlayingNowUnknownLength{600};

// Replaces the user's entry with `trackMetadata`, reported by the protocol `source` (the
// source name its listens are stored under) at `at`. A failed write is logged by the cache and
// otherwise ignored: the listen itself does not depend on it.
void setPlayingNow(store::Cache& cache, std::string_view userUuid,
                   const boost::json::object& trackMetadata,
                   std::optional<std::chrono::seconds> length, std::string_view source,
                   WallTime at);

// The user's entry while it lives, in the track_metadata shape, whichever source reported
// it; nothing when there is none or the cache cannot answer.
std::optional<boost::json::object> getPlayingNow(store::Cache& cache, std::string_view userUuid);

}  // namespace tunelark::protocols
