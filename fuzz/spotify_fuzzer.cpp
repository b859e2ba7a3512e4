// Feeds arbitrary answers to the Spotify client and the OAuth token client: the first byte
// picks the call (profile, recently played, track, artist, search, code exchange, refresh,
// or a call that has to refresh first), the second the answer's status; the rest is split at
// the first NUL byte into the Retry-After header and the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "canned_http_client.h"
#include "fuzz_input.h"
#include "platform/oauth2.h"
#include "platform/spotify_api.h"

namespace {

using namespace tunelark;
using fuzz::fail;

constexpr int kStatuses[] = {200, 204, 429, 400, 401, 403, 500, 503};
const tunelark::WallTime kNow = tunelark::WallTime(std::chrono::seconds(1'700'000'000));

platform::OAuthConfig config() {
  platform::OAuthConfig config;
  config.clientId = "client";
  config.clientSecret = "secret";
  config.tokenUrl = "http://127.0.0.1:1/api/token";
  config.redirectUrl = "http://127.0.0.1:1/callback";
  return config;
}

void checkToken(const Result<platform::OAuth2Token>& token, int status) {
  if (!token) return;
  if (status != 200) fail("token taken from a refusal", std::to_string(status));
  if (token->accessToken.empty()) fail("token without access token", "");
  if (token->expiry != tunelark::WallTime{} && token->expiry <= kNow) fail("expired at once", "");
}

template <typename T>
void checkCall(const Result<T>& result, const platform::SpotifyClient& client, int status,
               bool asked = true) {
  if (result && status != 200 && status != 204) fail("answer taken from a refusal", "");
  auto wait = client.retryAfter();
  if (wait < std::chrono::seconds(0) || wait > std::chrono::hours(24)) fail("Retry-After", "");
  if (asked && status == 429 && wait < std::chrono::seconds(1)) fail("no pause after 429", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  int call = data[0] % 8;
  int status = kStatuses[data[1] % std::size(kStatuses)];
  auto fields = fuzz::splitFields(fuzz::asText(data + 2, size - 2), 2);

  platform::HttpResponse answer;
  answer.status = status;
  answer.headers.add("Retry-After", fields[0]);
  answer.body = fields[1];
  fuzz::CannedHttpClient http(answer);
  tunelark::WallClock now = [] { return kNow; };

  if (call == 5) {
    checkToken(platform::exchangeCode(http, config(), "code", now), status);
    return 0;
  }
  platform::OAuth2Token current;
  current.refreshToken = "refresh";
  if (call == 6) {
    auto fresh = platform::refreshToken(http, config(), current, now);
    checkToken(fresh, status);
    if (fresh && fresh->refreshToken.empty()) fail("refresh token lost", "");
    return 0;
  }
  // Call 7 starts with an expired token, so the client refreshes it from the same answer.
  if (call != 7) current.accessToken = "access";
  platform::TokenSource tokens(http, config(), current, now);
  platform::SpotifyClient client(http, tokens, "http://127.0.0.1:1");
  switch (call) {
    case 0:
      checkCall(client.currentUser(), client, status);
      break;
    case 7: {
      auto profile = client.currentUser();
      checkCall(profile, client, status, tokens.refreshed());
      break;
    }
    case 1: {
      auto page = client.recentlyPlayed(1'700'000'000'000, 50);
      checkCall(page, client, status);
      break;
    }
    case 2:
      checkCall(client.track("4uLU6hMCjMI75M1A2tKUQC"), client, status);
      break;
    case 3:
      checkCall(client.artist("0OdUWJ0sBjDrqHygGUXeCF"), client, status);
      break;
    case 4:
      checkCall(client.search("name \"quoted\"", "artist,album", 10), client, status);
      break;
  }
  return 0;
}
