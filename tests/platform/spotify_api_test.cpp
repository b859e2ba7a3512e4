#include "platform/spotify_api.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/oauth2.h"
#include "support/fake_http_server.h"

namespace tunelark::platform {
namespace {

using testing::FakeHttpServer;
using testing::jsonResponse;

// A track length that no integer can hold (Spotify is an outside party) must not be converted
// as if it fitted: that conversion is undefined.
TEST(SpotifyApiTest, ADurationBeyondAnyIntegerIsReadAsZero) {
  FakeHttpServer server;
  struct Case {
    const char* duration;
    std::int64_t expected;
  } cases[] = {{"213573", 213573}, {"213573.9", 213573}, {"1e300", 0}, {"-1e300", 0}};
  CurlHttpClient http;
  TokenSource tokens(http, OAuthConfig{}, OAuth2Token{"A1", "Bearer", "", {}},
                     [] { return std::chrono::system_clock::now(); });
  SpotifyClient client(http, tokens, server.url());
  for (const auto& c : cases) {
    server.route(
        "GET", "/v1/tracks/t",
        jsonResponse(std::string(R"({"id":"t","name":"T","duration_ms":)") + c.duration + "}"));
    auto track = client.track("t");
    ASSERT_TRUE(track.ok()) << track.error().message;
    EXPECT_EQ(track->durationMs, c.expected) << c.duration;
  }
}

}  // namespace
}  // namespace tunelark::platform
