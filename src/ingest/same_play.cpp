#include "ingest/same_play.h"

#include <algorithm>

#include "ingest/listen_bounds.h"

namespace tunelark::ingest {

PlaySpan playSpan(SpanTime at, std::int64_t lengthSeconds, Stamp stamp, std::string_view source) {
  const auto length = std::min<std::chrono::seconds>(
      std::chrono::seconds(trackLength(lengthSeconds)), kLongestMatchedSpan);
  if (stamp == Stamp::kEnd) return {at, at - length, at, source};
  return {at, at, at + length, source};
}

bool samePlay(const PlaySpan& stored, const PlaySpan& sent, Stamp stamp) {
  if (stored.source == sent.source) {
    const auto apart = sent.at > stored.at ? sent.at - stored.at : stored.at - sent.at;
    if (apart <= kSamePlayWindow) return true;
    return stamp == Stamp::kArrival && sent.at >= stored.from && sent.at < stored.to;
  }
  const auto overlap =
      std::min(stored.to, sent.to) - std::max(stored.from, sent.from) + 2 * kSamePlayWindow;
  const auto shorter = std::min(stored.to - stored.from, sent.to - sent.from) + 2 * kSamePlayWindow;
  return 2 * overlap >= shorter;
}

SpanTime earliestCandidate(const PlaySpan& sent) {
  return sent.from - kSamePlayWindow - kLongestMatchedSpan;
}

SpanTime latestCandidate(const PlaySpan& sent) {
  return sent.to + kSamePlayWindow + kLongestMatchedSpan;
}

}  // namespace tunelark::ingest
