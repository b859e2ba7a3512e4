// Feeds arbitrary bodies to the Subsonic answer decoder, directly and as the answer to the
// ping and getNowPlaying calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/credentials.h"
#include "canned_http_client.h"
#include "fuzz_input.h"
#include "ingest/navidrome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark;
  using fuzz::fail;
  std::string body(fuzz::asText(data, size));
  auto decoded = ingest::decodeNavidromeResponse(body);

  platform::HttpResponse answer;
  answer.status = 200;
  answer.body = body;
  fuzz::CannedHttpClient http(answer);
  auto ping = ingest::validateNavidromeConnection(http, "http://127.0.0.1:1", "user&name=x",
                                                  "0123456789abcdef", "salt");
  // The ping succeeds exactly when the answer decodes with the status "ok".
  if (ping.ok() != (decoded && decoded->Status == "ok")) fail("ping verdict", body);

  accounts::OauthToken token;
  token.URL = "http://127.0.0.1:1";
  token.Username = "user";
  auto playing = ingest::getNavidromeNowPlaying(http, token);
  if (playing.ok() != decoded.ok()) fail("now-playing verdict", body);
  if (playing && playing->NowPlaying.size() != decoded->NowPlaying.size()) {
    fail("now-playing entries", body);
  }
  return 0;
}
