// The Last.fm 2.0 API on the real binary, MariaDB and Redis: signed calls with an account's
// own key and secret, answered in Last.fm's XML or JSON with its error codes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/query_string.h"
#include "ingest/dedup_key.h"
#include "platform/http_client.h"
#include "protocols/lastfm.h"
#include "protocols/protocol_service.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

constexpr const char* kToken = "fmIngestTokenAbcdefghijklmnopqrs";
using Params = std::vector<std::pair<std::string, std::string>>;

class LastFmRoutesTest : public ProtocolServiceTest {
 protected:
  LastFmRoutesTest() : ProtocolServiceTest("carol", kToken) {}

  std::string signedForm(const Params& params, const std::string& secret = "") const {
    return signedLastFmForm(params, secret);
  }

  WireResponse post(const std::string& form, const std::string& path = "/2.0/") {
    http::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return httpRequest(sandbox_.port(), "POST", path, form, headers);
  }

  std::string sessionKey() {
    auto answer = post(signedForm({{"method", "auth.getMobileSession"},
                                   {"username", "carol"},
                                   {"password", kToken},
                                   {"format", "json"}}));
    auto body = boost::json::parse(answer.body);
    return std::string(body.at("session").at("key").as_string());
  }

  std::int64_t count() { return *store::getDbCount(db(), "SELECT COUNT(*) FROM `scrobbles`"); }
};

TEST(LastFmSignatureTest, SortsNamesInByteOrderAndLeavesOutFormatAndCallback) {
  Params params = {{"method", "track.scrobble"}, {"artist[1]", "B"}, {"artist[10]", "C"},
                   {"format", "json"},           {"callback", "f"},  {"artist[0]", "A"}};
  EXPECT_EQ(protocols::lastFmSignature(params, "s3cret"),
            ingest::getMd5("artist[0]Aartist[10]Cartist[1]Bmethodtrack.scrobbles3cret"));
}

TEST_F(LastFmRoutesTest, MobileSessionAndRefusals) {
  auto ok = post(signedForm(
      {{"method", "auth.getmobilesession"}, {"username", "carol"}, {"password", kToken}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.value("Content-Type"), "text/xml; charset=utf-8");
  std::string key = sessionKey();
  EXPECT_EQ(ok.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<lfm status=\"ok\"><session>"
            "<name>carol</name><key>" +
                key +
                "</key><subscriber>0</subscriber>"
                "</session></lfm>\n");
  auto byAuthToken =
      post(signedForm({{"method", "auth.getMobileSession"},
                       {"username", "carol"},
                       {"authToken", ingest::getMd5("carol" + ingest::getMd5(kToken))},
                       {"format", "json"}}),
           "/apis/lastfm/2.0/");
  EXPECT_EQ(byAuthToken.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(byAuthToken.body,
            R"({"session":{"name":"carol","key":")" + key + R"(","subscriber":0}})");

  struct Case {
    std::string form;
    int status;
    std::string body;
  } cases[] = {
      {signedForm({{"method", "auth.getMobileSession"},
                   {"username", "carol"},
                   {"password", "wrong"},
                   {"format", "json"}}),
       403,
       R"({"error":4,"message":"Authentication Failed - You do not have permissions to access the service"})"},
      {signedForm({{"method", "auth.getMobileSession"},
                   {"username", "carol"},
                   {"password", kToken},
                   {"format", "json"}},
                  "another secret"),
       403, R"({"error":13,"message":"Invalid method signature supplied"})"},
      {"method=auth.getMobileSession&api_key=nope&format=json", 403,
       R"({"error":10,"message":"Invalid API key - You must be granted a valid key by last.fm"})"},
      {signedForm({{"method", "track.love"}, {"format", "json"}}), 400,
       R"({"error":3,"message":"Invalid Method - No method with that name in this package"})"},
      {signedForm({{"method", "track.scrobble"}, {"sk", "0123"}, {"format", "json"}}), 403,
       R"({"error":9,"message":"Invalid session key - Please re-authenticate"})"},
      {signedForm({{"method", "auth.getMobileSession"}, {"username", "carol"}}), 400,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<lfm status=\"failed\"><error code=\"6\">"
       "Invalid parameters - Your request is missing a required parameter</error></lfm>\n"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.form);
    EXPECT_EQ(answer.status, c.status) << c.form;
    EXPECT_EQ(answer.body, c.body) << c.form;
  }
  // GET works as well, with the method named in lower case.
  auto byGet = httpRequest(
      sandbox_.port(), "GET",
      "/2.0?" + signedForm({{"method", "auth.getsession"}, {"token", kToken}, {"format", "json"}}));
  EXPECT_EQ(byGet.body, R"({"session":{"name":"carol","key":")" + key + R"(","subscriber":0}})");
}

TEST_F(LastFmRoutesTest, NowPlayingAndScrobbles) {
  std::string sk = sessionKey();
  auto playing = post(signedForm({{"method", "track.updateNowPlaying"},
                                  {"sk", sk},
                                  {"artist", "Portishead"},
                                  {"track", "Roads"},
                                  {"album", "Dummy"},
                                  {"duration", "305"}}));
  EXPECT_EQ(playing.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<lfm status=\"ok\"><nowplaying><track "
            "corrected=\"0\">Roads</track><artist corrected=\"0\">Portishead</artist><album "
            "corrected=\"0\">Dummy</album><albumArtist corrected=\"0\"></albumArtist>"
            "<ignoredMessage code=\"0\"></ignoredMessage></nowplaying></lfm>\n");
  auto shown = httpRequest(sandbox_.port(), "GET", "/api/v1/profile/carol/playing-now");
  EXPECT_NE(shown.body.find(R"("track_name":"Roads")"), std::string::npos) << shown.body;

  std::int64_t at = unixNow() - 1000;
  auto one = post(signedForm({{"method", "track.scrobble"},
                              {"sk", sk},
                              {"artist", "Portishead"},
                              {"track", "Roads"},
                              {"album", "Dummy"},
                              {"timestamp", std::to_string(at)},
                              {"format", "json"}}));
  EXPECT_EQ(
      one.body,
      fmt::format(R"({{"scrobbles":{{"scrobble":{{"track":{{"corrected":"0","#text":"Roads"}},)"
                  R"("artist":{{"corrected":"0","#text":"Portishead"}},"album":{{"corrected":"0",)"
                  R"("#text":"Dummy"}},"albumArtist":{{"corrected":"0","#text":""}},"timestamp":)"
                  R"("{}","ignoredMessage":{{"code":"0","#text":""}}}},"@attr":{{"accepted":1,)"
                  R"("ignored":0}}}}}})",
                  at));
  Params batch = {{"method", "track.scrobble"}, {"sk", sk}};
  for (int i = 0; i < 12; ++i) {
    batch.emplace_back(fmt::format("artist[{}]", i), i == 11 ? "" : "Portishead");
    batch.emplace_back(fmt::format("track[{}]", i), i == 0 ? "Roads" : fmt::format("Song {}", i));
    batch.emplace_back(fmt::format("timestamp[{}]", i),
                       std::to_string(i == 0 ? at + 3 : at - 400 * i));
  }
  auto many = post(signedForm(batch));
  EXPECT_NE(many.body.find("<scrobbles accepted=\"11\" ignored=\"1\">"), std::string::npos)
      << many.body;
  EXPECT_NE(many.body.find("<ignoredMessage code=\"1\">Artist was ignored</ignoredMessage>"),
            std::string::npos);
  // Roads again three seconds later is the listen already stored.
  EXPECT_EQ(count(), 11);
  auto rows = db().query("SELECT COUNT(*) FROM `scrobbles` WHERE `source` = 'lastfm'");
  EXPECT_EQ(rows->rows[0].text(0), "11");

  // A scrobble without its timestamp is a call that misses a parameter, in a batch too.
  const std::string invalid =
      R"({"error":6,"message":"Invalid parameters - Your request is missing a required parameter"})";
  for (const Params& untimed : {Params{{"artist", "A"}, {"track", "Untimed"}},
                                Params{{"artist", "A"}, {"track", "Untimed"}, {"timestamp", ""}},
                                Params{{"artist[0]", "A"},
                                       {"track[0]", "Untimed"},
                                       {"timestamp[0]", std::to_string(at)},
                                       {"artist[1]", "A"},
                                       {"track[1]", "Untimed"}}}) {
    Params call = untimed;
    call.insert(call.end(), {{"method", "track.scrobble"}, {"sk", sk}, {"format", "json"}});
    auto answer = post(signedForm(call));
    EXPECT_EQ(answer.status, 400) << call.front().first;
    EXPECT_EQ(answer.body, invalid) << call.front().first;
  }
  EXPECT_EQ(count(), 11);

  Params tooMany = {{"method", "track.scrobble"}, {"sk", sk}, {"format", "json"}};
  for (int i = 0; i <= 50; ++i) {
    tooMany.emplace_back(fmt::format("artist[{}]", i), "A");
    tooMany.emplace_back(fmt::format("track[{}]", i), "T");
    tooMany.emplace_back(fmt::format("timestamp[{}]", i), std::to_string(at - i * 1000));
  }
  EXPECT_EQ(
      post(signedForm(tooMany)).body,
      R"({"error":6,"message":"Invalid parameters - Your request is missing a required parameter"})");
  EXPECT_EQ(count(), 11);
}

// Numbers at and past their limits, as text of any length: each entry out of the accepted
// window is ignored with Last.fm's own code while the others of its batch are stored, a
// length over a day is no length, and the service stays up (under UBSan an overflow would
// end it).
TEST_F(LastFmRoutesTest, NumbersAtTheirLimitsAreIgnoredEntryByEntry) {
  std::string sk = sessionKey();
  const std::int64_t t = unixNow();
  const std::string past = std::to_string(t - 5000);
  const std::string kMax = "9223372036854775807";
  const std::string kBeyond = "9223372036854775808";
  const std::string kMin = "-9223372036854775808";
  const std::string kHuge = "123456789012345678901234567890123456789";
  struct Entry {
    std::string timestamp;
    std::string duration;
    int ignored;  // Last.fm's code: 3 too old, 4 too new
    std::optional<std::int64_t> storedLength;
  } entries[] = {
      {past, "305", 0, 305},
      {past, "0", 0, 0},
      {past, "-1", 0, 0},
      {past, "2147483648", 0, 0},
      {past, "3000000000", 0, 0},
      {past, kMax, 0, 0},
      {past, kBeyond, 0, 0},
      {past, kMin, 0, 0},
      {past, kHuge, 0, 0},
      {past, "35.0", 0, 35},
      {past, "86400", 0, 86400},
      {past, "86401", 0, 0},
      {"0", "200", 3, std::nullopt},
      {"-1", "200", 3, std::nullopt},
      {"1033430399", "200", 3, std::nullopt},
      {"1033430400", "200", 0, 200},
      {kMin, "200", 3, std::nullopt},
      {past + ".5", "200", 3, std::nullopt},
      {kMax, "200", 4, std::nullopt},
      {kBeyond, "200", 4, std::nullopt},
      {kHuge, "200", 4, std::nullopt},
      {std::to_string(t + 3600 + 200 + 1800), "200", 4, std::nullopt},
      // A length past a day buys no room in the future.
      {std::to_string(t + 5000), kMax, 4, std::nullopt},
      {std::to_string(t + 100'000'000'000), "1000000000000", 4, std::nullopt},
  };
  Params batch = {{"method", "track.scrobble"}, {"sk", sk}, {"format", "json"}};
  for (size_t i = 0; i < std::size(entries); ++i) {
    batch.emplace_back(fmt::format("artist[{}]", i), "A");
    batch.emplace_back(fmt::format("track[{}]", i), fmt::format("Numbers{}", i));
    batch.emplace_back(fmt::format("timestamp[{}]", i), entries[i].timestamp);
    batch.emplace_back(fmt::format("duration[{}]", i), entries[i].duration);
  }
  auto answer = post(signedForm(batch));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto scrobbles = boost::json::parse(answer.body).at("scrobbles").at("scrobble").as_array();
  ASSERT_EQ(scrobbles.size(), std::size(entries));
  for (size_t i = 0; i < std::size(entries); ++i) {
    const auto& c = entries[i];
    std::string name = fmt::format("Numbers{} (timestamp {}, duration {})", i,
                                   c.timestamp.substr(0, 24), c.duration.substr(0, 24));
    EXPECT_EQ(scrobbles[i].at("ignoredMessage").at("code").as_string(), std::to_string(c.ignored))
        << name;
    expectStored(fmt::format("Numbers{}", i), c.storedLength, c.timestamp, name);
  }

  struct Playing {
    std::string duration;
    std::optional<std::int64_t> durationMs;
  } playing[] = {
      {"305", 305000},      {"0", std::nullopt},
      {"-1", std::nullopt}, {"2147483648", std::nullopt},
      {kMax, std::nullopt}, {kBeyond, std::nullopt},
      {kMin, std::nullopt}, {kHuge, std::nullopt},
      {"35.0", 35000},      {"86401", std::nullopt},
  };
  for (const auto& c : playing) {
    auto played = post(signedForm({{"method", "track.updateNowPlaying"},
                                   {"sk", sk},
                                   {"artist", "A"},
                                   {"track", "Playing"},
                                   {"duration", c.duration},
                                   {"timestamp", c.duration},
                                   {"format", "json"}}));
    EXPECT_EQ(played.status, 200) << c.duration;
    auto shown = boost::json::parse(
        httpRequest(sandbox_.port(), "GET", "/api/v1/profile/carol/playing-now").body);
    const auto& info = shown.at("playing_now").at("additional_info").as_object();
    if (c.durationMs) {
      ASSERT_TRUE(info.contains("duration_ms")) << c.duration;
      EXPECT_EQ(info.at("duration_ms").as_int64(), *c.durationMs) << c.duration;
    } else {
      EXPECT_FALSE(info.contains("duration_ms")) << c.duration << ": " << info.at("duration_ms");
    }
  }
}

// Names are kept to what a listen stores, 512 characters, before anyone is shown them.
TEST_F(LastFmRoutesTest, NowPlayingNamesAreCutToTheStoredLength) {
  std::string sk = sessionKey();
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";  // é, two bytes each
  std::string accentedCut;
  for (int i = 0; i < 512; ++i) accentedCut += "\xc3\xa9";
  auto played = post(signedForm({{"method", "track.updateNowPlaying"},
                                 {"sk", sk},
                                 {"artist", accented},
                                 {"track", std::string(600'000, 'x')},
                                 {"album", std::string(600, 'x')},
                                 {"format", "json"}}));
  EXPECT_EQ(played.status, 200);
  auto answer = httpRequest(sandbox_.port(), "GET", "/api/v1/profile/carol/playing-now");
  EXPECT_LT(answer.body.size(), 4096u);
  auto shown = boost::json::parse(answer.body).at("playing_now").as_object();
  // Compared whole, without printing a name of a MiB.
  for (const auto& [key, expected] : {std::pair{"artist_name", accentedCut},
                                      {"track_name", std::string(512, 'x')},
                                      {"release_name", std::string(512, 'x')}}) {
    EXPECT_TRUE(shown.at(key).as_string() == expected)
        << key << " has " << shown.at(key).as_string().size() << " bytes";
  }
}

}  // namespace
}  // namespace tunelark::testing
