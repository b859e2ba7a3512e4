// Feeds arbitrary text to the readers of the client protocols: a ListenBrainz submission
// body, and a query string or form body as Last.fm and Audioscrobbler clients send them.
//
// A submission that is accepted must hold what the checks promise: one to a thousand
// listens, the listen type's rules on listened_at, names that are not blank, durations in
// range, identifiers that are UUIDs. A form read must give back what it was made of.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/query_string.h"
#include "protocols/lastfm.h"
#include "protocols/listenbrainz_submit.h"

namespace {

using tunelark::fuzz::fail;
namespace protocols = tunelark::protocols;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

void checkSubmission(std::string_view body) {
  auto decoded = protocols::decodeSubmission(body, kNow);
  const auto* submission = std::get_if<protocols::Submission>(&decoded);
  if (submission == nullptr) {
    if (std::get<protocols::SubmissionError>(decoded).error.empty()) fail("empty refusal", body);
    return;
  }
  const auto& listens = submission->listens;
  if (listens.empty() || listens.size() > protocols::kMaxListensPerRequest) fail("count", body);
  if (submission->type != protocols::ListenType::kImport && listens.size() != 1) {
    fail("more than one listen", body);
  }
  for (const auto& listen : listens) {
    bool playing = submission->type == protocols::ListenType::kPlayingNow;
    if (playing == listen.listenedAt.has_value()) fail("listened_at", body);
    if (listen.listenedAt &&
        (*listen.listenedAt < protocols::kEarliestListen ||
         *listen.listenedAt >= 1'700'000'000 + protocols::kLatestListenAhead)) {
      fail("listened_at bounds", body);
    }
    if (listen.artistNames.empty() || listen.trackName.empty()) fail("blank names", body);
    for (const auto& name : listen.artistNames) {
      if (name.empty()) fail("blank artist", body);
    }
    if (listen.durationMs &&
        (*listen.durationMs <= 0 || *listen.durationMs > protocols::kLongestDuration * 1000)) {
      fail("duration", body);
    }
    for (const auto& mbid : listen.artistMbids) {
      if (!protocols::isUuid(mbid)) fail("artist mbid", body);
    }
    if (!listen.recordingMbid.empty() && !protocols::isUuid(listen.recordingMbid)) {
      fail("recording mbid", body);
    }
    if (!listen.releaseMbid.empty() && !protocols::isUuid(listen.releaseMbid)) {
      fail("release mbid", body);
    }
  }
}

void checkForm(std::string_view raw) {
  auto form = tunelark::http::QueryString::parse(raw);
  for (const auto& [name, value] : form.pairs()) {
    auto first = form.first(name);
    if (!first) fail("a read name is not found", raw);
  }
  (void)protocols::lastFmSignature(form.pairs(), "secret");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tunelark::fuzz::asText(data, size);
  checkSubmission(text);
  checkForm(text);
  return 0;
}
