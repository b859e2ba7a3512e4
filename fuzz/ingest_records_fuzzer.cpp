// Feeds arbitrary bodies to the decoders of the records that listening sources push or that
// requests carry: the Jellyfin webhook, the MultiScrobbler webhook, the account request body
// and the cached statistics snapshot, and the keys and lengths derived from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/request_body.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "reads/statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark;
  using fuzz::fail;
  std::string_view body = fuzz::asText(data, size);

  if (auto jellyfin = ingest::decodeJellyfinRequest(body)) {
    auto key = ingest::jellyfinDedupKey("3f2504e0-4f89-41d3-9a0c-0305e82c3301", *jellyfin);
    if (key.key.size() != 32) fail("Jellyfin key is not an MD5", key.key);
    if (key.lifetime != std::chrono::seconds(ingest::timestampToSeconds(jellyfin->RunTime))) {
      fail("Jellyfin key lifetime", jellyfin->RunTime);
    }
  }
  // The run time alone, with the body as the text, reaches the number reader directly.
  (void)ingest::timestampToSeconds(body);

  if (auto play = ingest::decodeMultiScrobblerRequest(body)) {
    auto key = ingest::multiScrobblerDedupKey("3f2504e0-4f89-41d3-9a0c-0305e82c3301", *play);
    if (key.key.size() != 32) fail("MultiScrobbler key is not an MD5", key.key);
    (void)play->PlayedAt.instant();
  }

  http::RequestRequest request;
  (void)http::decodeRequestRequest(body, request);
  if (auto stats = reads::decodeStats(body)) (void)reads::toJson(*stats);
  return 0;
}
