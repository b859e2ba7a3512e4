// The body of a ListenBrainz submit-listens request, decoded and checked by the rules that
// ListenBrainz clients rely on, so that a client sees the same refusals (and the same
// texts) here as from ListenBrainz itself. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "ingest/listen_bounds.h"

namespace tunelark::protocols {

inline constexpr size_t kMaxListensPerRequest = 1000;
inline constexpr size_t kMaxListenBytes = 10240;
inline constexpr size_t kMaxSubmissionBytes = 10'240'000;
// The window of a listen's time, as every source has it.
using ingest::kEarliestListen;
using ingest::kLatestListenAhead;
// The longest duration ListenBrainz accepts, 24 days in seconds. A listen keeps a duration
// beyond a day (ingest::kLongestTrack) as no length.
inline constexpr std::int64_t kLongestDuration = std::int64_t{24} * 24 * 3600;

enum class ListenType { kSingle, kPlayingNow, kImport };

struct SubmittedListen {
  std::optional<std::int64_t> listenedAt;  // unset for playing_now
  // Several artists when the client named them one by one (artist_names), else the one
  // artist_name.
  std::vector<std::string> artistNames;
  std::vector<std::string> artistMbids;  // paired with artistNames when as many
  std::string artistName;                // as sent, for display
  std::string trackName;
  std::string releaseName;
  std::string recordingMbid;
  std::string releaseMbid;
  std::optional<std::int64_t> durationMs;
  std::string spotifyId;  // the track's id, taken from an open.spotify.com address
  std::string client;     // submission_client and its version, or media_player
  // track_metadata as it will be shown back: the checked fields, with empty ones dropped.
  boost::json::object trackMetadata;
};

struct Submission {
  ListenType type = ListenType::kSingle;
  std::vector<SubmittedListen> listens;
};

struct SubmissionError {
  std::string error;  // answered as {"code":400,"error":…}
};

// Decodes and checks the whole body; `now` bounds listened_at.
std::variant<Submission, SubmissionError> decodeSubmission(
    std::string_view body, std::chrono::system_clock::time_point now);

// True for the canonical 8-4-4-4-12 hexadecimal form, either letter case.
bool isUuid(std::string_view text);

}  // namespace tunelark::protocols
