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

// played_at comes from Spotify, an outside party: a sign where a digit belongs, an offset past
// a day or a year the clock cannot hold (its nanoseconds reach about 292 years either side of
// 1970) is no time at all, rather than a wrong one or an overflow.
TEST(SpotifyApiTest, PlayTimesAreReadOnlyWhenWellFormedAndWithinTheClock) {
  using namespace std::chrono;
  using Time = std::optional<system_clock::time_point>;
  auto at = [](int y, unsigned m, unsigned d, seconds time) {
    return Time(sys_days(year(y) / m / d) + time);
  };
  struct Case {
    const char* text;
    Time expected;
  } cases[] = {
      {"2024-05-29T16:25:00.123Z", at(2024, 5, 29, 16h + 25min).value() + 123ms},
      {"2024-05-29T18:25:00+02:00", at(2024, 5, 29, 16h + 25min)},
      {"2262-04-11T23:47:15.999999999Z", at(2262, 4, 11, 23h + 47min + 15s).value() + 999999999ns},
      {"1677-09-21T00:12:45Z", at(1677, 9, 21, 12min + 45s)},
      {"2262-04-11T23:47:16Z", std::nullopt},
      {"1677-09-21T00:12:44Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"2024-05-29T-1:25:00Z", std::nullopt},
      {"2024-05-29T16:-5:00Z", std::nullopt},
      {"-024-05-29T16:25:00Z", std::nullopt},
      {"2024-05-29T16:25:00+99:00", std::nullopt},
      {"2024-05-29T16:25:00+01:-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tunelark::platform
