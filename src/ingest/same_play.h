// When two reports of one track are one play. A listen covers a span of time: from its time
// onwards for a report stamped at the play's start, back from its time for one stamped at the
// play's end (Audioscrobbler 1.2 daemons that follow mpd send the time of the song change),
// and from its arrival onwards for a source that stamps a play when it hears of it (Jellyfin,
// Navidrome). The one definition that the per-listen store, the batched import and the dry
// run apply, to stored plays and to deleted ones alike.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tunelark::ingest {

using SpanTime = std::chrono::system_clock::time_point;

// The tolerance of every comparison: a client's resend of the same second, two clocks a few
// seconds apart, a play of unknown length. No track is played twice within it.
inline constexpr std::chrono::seconds kSamePlayWindow{10};
// The longest span a play is matched by: a longer track is matched by its first (or, stamped
// at its end, its last) two hours, so that the read of the stored plays near a listen stays a
// bounded range of the (user, created_at) index.
inline constexpr std::chrono::seconds kLongestMatchedSpan{7200};

// What a listen's time is the time of.
enum class Stamp { kStart, kEnd, kArrival };

struct PlaySpan {
  SpanTime at;  // the time the source sent, as stored
  SpanTime from, to;
  std::string_view source;
};

// The span of a play reported at `at`, `lengthSeconds` long (0 when unknown), as `stamp` says.
PlaySpan playSpan(SpanTime at, std::int64_t lengthSeconds, Stamp stamp, std::string_view source);

// True when `sent` (stamped as `stamp`) is the play `stored` was. From another source: when
// the spans, each widened by the tolerance, overlap for at least half of the shorter, so that
// a play reported at its start by one client and at its end by another is one, whichever came
// first, and two plays of a track on repeat, which only touch, stay two. From the same source:
// when their times lie within the tolerance (a resend), or, for a source that stamps on
// arrival, when the sent time lies within the stored span (the same event heard again).
bool samePlay(const PlaySpan& stored, const PlaySpan& sent, Stamp stamp);

// The times of stored rows that may be the same play as `sent`: a stored play's span lies
// within kLongestMatchedSpan of its time.
SpanTime earliestCandidate(const PlaySpan& sent);
SpanTime latestCandidate(const PlaySpan& sent);

}  // namespace tunelark::ingest
