// The bounds that every source holds a listen to before it does any arithmetic with what it
// was sent: the window its time must lie in, the longest length a track has, and the
// longest name the catalogue stores. Constants and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunelark::ingest {

// 2002-10-01 00:00:00 UTC: nothing was scrobbled before.
inline constexpr std::int64_t kEarliestListen = 1033430400;
// How far past our clock a listen's time may lie: a client whose clock runs fast.
inline constexpr std::int64_t kLatestListenAhead = 3600;
// No track lasts longer than a day: a longer length is no length at all.
inline constexpr std::int64_t kLongestTrack = 86400;
// The characters of a name (artist, album, track) that the catalogue's columns hold; a
// longer name is stored cut (catalogue/detail.h).
inline constexpr size_t kLongestName = 512;

// The length in seconds when it is one, within (0, kLongestTrack]; 0 (unknown) otherwise.
constexpr std::int64_t trackLength(std::int64_t seconds) {
  return seconds > 0 && seconds <= kLongestTrack ? seconds : 0;
}

// The first unix second too late for a listen's time when our clock reads `now` (unix
// seconds). `length` is the track's, for a client that stamps the end of the play rather
// than its start; only a length within a day widens the window, so the sum cannot overflow.
constexpr std::int64_t listenTimeLimit(std::int64_t now, std::int64_t length = 0) {
  return now + kLatestListenAhead + trackLength(length);
}

// True when a listen at unix second `at` lies in the window: not before kEarliestListen and
// before listenTimeLimit(now, length).
constexpr bool listenTimeAccepted(std::int64_t at, std::int64_t now, std::int64_t length = 0) {
  return at >= kEarliestListen && at < listenTimeLimit(now, length);
}

// The first kLongestName characters of a UTF-8 name, as the catalogue cuts it: a cut never
// splits a character (a stray continuation byte goes with the character before it).
std::string cutName(std::string_view name);

}  // namespace tunelark::ingest
