#include "ingest/spotify.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "accounts/credentials.h"
#include "app/route_table.h"
#include "http/json.h"
#include "ingest/ingest_fixture.h"
#include "reads/statistics.h"
#include "store/lease_fence.h"
#include "support/fake_http_server.h"

namespace tunelark::ingest {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;
using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::RecordedRequest;

constexpr std::int64_t kStartMs = 1'717'000'000'000;

// A Spotify accounts service and Web API on one fake server: three tracks by three artists,
// the plays the test sets, served in pages the way Spotify pages with `after`.
class SpotifyTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    services = std::make_unique<SpotifyServices>(
        SpotifyServices{db(), secrets, http, server.url(), server.url(), "http://localhost:3000",
                        linkStateKey("spotify-test"), [this] { return now.load(); }});
    poller = std::make_unique<SpotifyPoller>(*services);
    ASSERT_TRUE(db().query("UPDATE `config` SET `value` = 'client-id' WHERE `key` = "
                           "'SPOTIFY_API_ID'")
                    .ok());
    ASSERT_TRUE(db().query("UPDATE `config` SET `value` = 'client-secret' WHERE `key` = "
                           "'SPOTIFY_API_SECRET'")
                    .ok());

    server.route("POST", "/api/token", [](const RecordedRequest& request) {
      if (request.formValue("grant_type") == "refresh_token") {
        return jsonResponse(R"({"access_token":"A2","token_type":"Bearer","expires_in":3600})");
      }
      if (request.formValue("code") != "good") {
        return jsonResponse(R"({"error":"invalid_grant"})", 400);
      }
      return jsonResponse(readFixture("spotify-token.json"));
    });
    server.route("GET", "/v1/me", jsonResponse(readFixture("spotify-me.json")));
    server.route("GET", "/v1/me/player/recently-played",
                 [this](const RecordedRequest& request) { return recentlyPlayed(request); });
    auto track = json::parse(readFixture("spotify-track.json")).as_object();
    auto artist = json::parse(readFixture("spotify-artist.json")).as_object();
    for (int i = 0; i < 3; ++i) {
      std::string id = fmt::format("track{}", i);
      track["id"] = id;
      track["name"] = fmt::format("Song {}", i);
      auto& album = track["album"].as_object();
      album["id"] = fmt::format("album{}", i);
      album["name"] = fmt::format("Album {}", i);
      album["artists"].as_array()[0].as_object()["id"] = fmt::format("artist{}", i);
      album["artists"].as_array()[0].as_object()["name"] = fmt::format("Artist {}", i);
      track["artists"] = json::array{
          json::object{{"id", fmt::format("artist{}", i)}, {"name", fmt::format("Artist {}", i)}}};
      server.route("GET", "/v1/tracks/" + id, jsonResponse(json::serialize(track)));
      artist["id"] = fmt::format("artist{}", i);
      server.route("GET", "/v1/artists/artist" + std::to_string(i),
                   jsonResponse(json::serialize(artist)));
    }
  }

  testing::ScriptedResponse recentlyPlayed(const RecordedRequest& request) {
    std::function<std::optional<testing::ScriptedResponse>(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex);
      hook = onRecentlyPlayed;
    }
    if (hook) {
      if (auto answer = hook(request)) return *answer;
    }
    if (request.headers.value("Authorization") != "Bearer " + validToken) {
      return jsonResponse(R"({"error":{"status":401,"message":"The access token expired"}})", 401);
    }
    std::lock_guard lock(mutex);
    if (throttle) {
      auto answer =
          jsonResponse(R"({"error":{"status":429,"message":"API rate limit exceeded"}})", 429);
      answer.headers.add("Retry-After", "120");
      return answer;
    }
    std::int64_t after = std::stoll(request.queryValue("after"));
    size_t limit = std::stoul(request.queryValue("limit"));
    std::vector<std::int64_t> page;
    for (auto played : plays) {  // oldest first
      if (played > after && page.size() < limit) page.push_back(played);
    }
    json::array items;
    for (auto it = page.rbegin(); it != page.rend(); ++it) {  // newest first, as Spotify sends
      int track = static_cast<int>((*it / 1000) % 3);
      json::value id = json::string(fmt::format("track{}", track));
      if (localTracks.contains(track)) id = nullptr;
      items.push_back(json::object{
          {"played_at", http::formatTime(Clock::time_point(std::chrono::milliseconds(*it)))},
          {"track", json::object{{"id", id},
                                 {"name", fmt::format("Song {}", track)},
                                 {"artists", json::array{json::object{
                                                 {"id", fmt::format("artist{}", track)},
                                                 {"name", fmt::format("Artist {}", track)}}}}}}});
    }
    json::object answer{{"items", items}, {"limit", limit}, {"next", nullptr}};
    if (!page.empty()) {
      answer["cursors"] = json::object{{"after", std::to_string(page.back())},
                                       {"before", std::to_string(page.front())}};
    } else {
      answer["cursors"] = nullptr;
    }
    return jsonResponse(json::serialize(answer));
  }

  void linkDirectly(const Account& account, Clock::time_point expiry,
                    Clock::time_point lastSynced) {
    ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify,
                                           "A1", "R1", expiry, "Alice", lastSynced, "")
                    .ok());
  }

  std::int64_t spotifyScrobbles() {
    return *store::getDbCount(db(), "SELECT COUNT(*) FROM `scrobbles` WHERE `source` = 'spotify'");
  }

  size_t catalogueCalls() {
    return server.countWithPrefix("/v1/tracks/") + server.countWithPrefix("/v1/artists/");
  }

  void poll() { poller->updateSpotifyData(); }

  FakeHttpServer server;
  platform::CurlHttpClient http;
  platform::SecretBox secrets = platform::SecretBox::derive("spotify-test");
  std::atomic<Clock::time_point> now{Clock::time_point(std::chrono::milliseconds(kStartMs)) +
                                     std::chrono::hours(1)};
  std::unique_ptr<SpotifyServices> services;
  std::unique_ptr<SpotifyPoller> poller;
  std::string validToken = "A1";
  std::mutex mutex;
  std::vector<std::int64_t> plays;  // guarded by mutex
  bool throttle = false;            // guarded by mutex
  std::set<int> localTracks;        // guarded by mutex: played as local files, without an id
  // Runs first on every recently-played request; an answer it gives is sent instead.
  std::function<std::optional<testing::ScriptedResponse>(const RecordedRequest&)>
      onRecentlyPlayed;  // guarded by mutex
};

TEST_F(SpotifyTest, SixtyPlaysOverTwoPagesAreStoredOnce) {
  Account account = makeAccount("listener", "tokenlistener");
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  linkDirectly(account, now.load() + std::chrono::hours(1), start);
  for (int i = 1; i <= 60; ++i) plays.push_back(kStartMs + i * 10'000 + 123);

  poll();
  EXPECT_EQ(spotifyScrobbles(), 60);
  auto pages = server.requestsTo("/v1/me/player/recently-played");
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0].query, fmt::format("after={}&limit=50", kStartMs));
  EXPECT_EQ(pages[1].queryValue("after"), std::to_string(plays[49]));
  EXPECT_EQ(count("tracks"), 3);
  EXPECT_EQ(count("artists"), 3);
  auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastSynced, now.load());
  auto times = db().query("SELECT MAX(`created_at`) FROM `scrobbles`");
  EXPECT_EQ(times->rows[0].text(0), "2024-05-29 16:36:40.123000");

  // The next poll finds nothing new; asked again from the old bound, every play is skipped
  // by the existence check without a track or artist call.
  server.clearRequests();
  poll();
  ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify,
                                         "A1", "R1", stored->Expiry, "Alice", start, "")
                  .ok());
  poll();
  EXPECT_EQ(spotifyScrobbles(), 60);
  EXPECT_EQ(catalogueCalls(), 0u);
  EXPECT_GE(server.requestsTo("/v1/me/player/recently-played").size(), 2u);
}

TEST_F(SpotifyTest, AnExpiredTokenIsRefreshedAndSavedBack) {
  Account account = makeAccount("expired", "tokenexpired");
  linkDirectly(account, now.load() - std::chrono::minutes(1), now.load() - std::chrono::minutes(5));
  validToken = "A2";
  poll();
  auto refresh = server.requestsTo("/api/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].formValue("refresh_token"), "R1");
  auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->AccessToken, "A2");
  EXPECT_EQ(stored->RefreshToken, "R1");
  EXPECT_EQ(stored->Expiry, now.load() + std::chrono::hours(1));
  EXPECT_EQ(stored->Username, "Alice");
}

TEST_F(SpotifyTest, ASealedClientSecretIsSentOpened) {
  // The settings endpoint stores the secret sealed; the token endpoint must see it in clear.
  auto sealed = secrets.seal("client-secret");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(
      db().query("UPDATE `config` SET `value` = ? WHERE `key` = 'SPOTIFY_API_SECRET'", {*sealed})
          .ok());
  Account account = makeAccount("sealed", "tokensealed");
  linkDirectly(account, now.load() - std::chrono::minutes(1), now.load() - std::chrono::minutes(5));
  validToken = "A2";
  poll();
  auto refresh = server.requestsTo("/api/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].headers.value("Authorization"), "Basic Y2xpZW50LWlkOmNsaWVudC1zZWNyZXQ=");
}

TEST_F(SpotifyTest, AThrottledUserWaitsForRetryAfterAndAFailedPlayKeepsTheBound) {
  Account account = makeAccount("throttled", "tokenthrottled");
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  linkDirectly(account, now.load() + std::chrono::hours(2), start);
  plays = {kStartMs + 1000, kStartMs + 2000};
  throttle = true;
  poll();
  poll();
  EXPECT_EQ(server.requestsTo("/v1/me/player/recently-played").size(), 1u);
  now = now.load() + std::chrono::seconds(121);
  {
    std::lock_guard lock(mutex);
    throttle = false;
  }
  // The newest play is stored; the older one's track fails, so the poll stops there and the
  // bound stays where it was.
  server.route("GET", "/v1/tracks/track2", jsonResponse(R"({"error":{"status":500}})", 500));
  poll();
  EXPECT_EQ(server.requestsTo("/v1/me/player/recently-played").size(), 2u);
  EXPECT_EQ(spotifyScrobbles(), 1);
  auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastSynced, start);
}

// Plays of tracks 0, 1 and 2, Spotify answering [2, 1, 0] newest first; track 1 fails.
TEST_F(SpotifyTest, OnlyAFailureThatMayPassHoldsBackTheOlderPlays) {
  struct Case {
    std::string name;
    std::function<void()> breakTrackOne;
    std::int64_t stored;  // spotify scrobbles after the poll
    bool boundMoved;      // whether last_synced moved to the poll's time
  } cases[] = {
      {"Get Track answers 404",
       [&] {
         server.route("GET", "/v1/tracks/track1",
                      jsonResponse(R"({"error":{"status":404,"message":"Not found."}})", 404));
       },
       2, true},
      {"a local file without an id",
       [&] {
         std::lock_guard lock(mutex);
         localTracks.insert(1);
       },
       2, true},
      {"the catalogue refuses the track's name",
       [&] {
         ASSERT_TRUE(db().query("CREATE TRIGGER `refuse_song_1` BEFORE INSERT ON `tracks` FOR EACH "
                                "ROW BEGIN IF NEW.`name` = 'Song 1' THEN SIGNAL SQLSTATE '22001' "
                                "SET MESSAGE_TEXT = 'Data too long for column', MYSQL_ERRNO = "
                                "1406; END IF; END")
                         .ok());
       },
       2, true},
      {"Get Track answers 503",
       [&] {
         server.route("GET", "/v1/tracks/track1", jsonResponse(R"({"error":{"status":503}})", 503));
       },
       1, false},
      {"Get Track answers 429",
       [&] {
         server.route("GET", "/v1/tracks/track1", jsonResponse(R"({"error":{"status":429}})", 429));
       },
       1, false},
  };
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account = makeAccount(fmt::format("skipper{}", n), fmt::format("tokenskipper{}", n));
    ++n;
    linkDirectly(account, now.load() + std::chrono::hours(2), start);
    ASSERT_TRUE(db().query("DELETE FROM `scrobbles`").ok());
    {
      std::lock_guard lock(mutex);
      plays = {kStartMs + 2000, kStartMs + 3000, kStartMs + 4000};  // tracks 0, 1, 2
    }
    c.breakTrackOne();
    poll();
    EXPECT_EQ(spotifyScrobbles(), c.stored);
    auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->LastSynced, c.boundMoved ? now.load() : start);
    ASSERT_TRUE(accounts::removeOauthToken(db(), account.uuid, accounts::kServiceSpotify).ok());
    // Back to a working track 1 for the next case.
    std::lock_guard lock(mutex);
    localTracks.clear();
    (void)db().query("DROP TRIGGER IF EXISTS `refuse_song_1`");
    auto track = json::parse(readFixture("spotify-track.json")).as_object();
    track["id"] = "track1";
    track["name"] = "Song 1";
    track["album"].as_object()["id"] = "album1";
    track["album"].as_object()["name"] = "Album 1";
    track["album"].as_object()["artists"] =
        json::array{json::object{{"id", "artist1"}, {"name", "Artist 1"}}};
    track["artists"] = json::array{json::object{{"id", "artist1"}, {"name", "Artist 1"}}};
    server.route("GET", "/v1/tracks/track1", jsonResponse(json::serialize(track)));
  }
}

TEST_F(SpotifyTest, AFailedExistenceCheckKeepsTheBound) {
  Account account = makeAccount("checked", "tokenchecked");
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  linkDirectly(account, now.load() + std::chrono::hours(2), start);
  plays = {kStartMs + 3000, kStartMs + 4000};
  // While the first poll runs the scrobbles table cannot be read, so every check fails.
  onRecentlyPlayed = [this](const RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    EXPECT_TRUE(db().query("RENAME TABLE `scrobbles` TO `scrobbles_away`").ok());
    std::lock_guard lock(mutex);
    onRecentlyPlayed = nullptr;
    return std::nullopt;
  };
  ::testing::internal::CaptureStdout();
  poll();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error fetching scrobble exists count: "), std::string::npos) << out;
  ASSERT_TRUE(db().query("RENAME TABLE `scrobbles_away` TO `scrobbles`").ok());
  EXPECT_EQ(
      accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify)->LastSynced,
      start);

  poll();
  EXPECT_EQ(spotifyScrobbles(), 2);
  EXPECT_EQ(
      accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify)->LastSynced,
      now.load());
}

TEST_F(SpotifyTest, AnUnlinkOrRelinkDuringThePollStays) {
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  Clock::time_point relinked = start + std::chrono::minutes(7);
  struct Case {
    std::string name;
    bool expired;  // the poll refreshes the token first
    int answer;    // status of recently-played
    bool relink;   // a new link instead of an unlink
  } cases[] = {
      {"unlink, plays stored, token saved", false, 200, false},
      {"unlink, recently-played fails after a refresh", true, 500, false},
      {"relink, plays stored, token saved", false, 200, true},
      {"relink, recently-played fails after a refresh", true, 500, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account = makeAccount(fmt::format("unlinker{}", n), fmt::format("tokenunlinker{}", n));
    ++n;
    linkDirectly(
        account,
        c.expired ? now.load() - std::chrono::minutes(1) : now.load() + std::chrono::hours(2),
        start);
    validToken = c.expired ? "A2" : "A1";
    {
      std::lock_guard lock(mutex);
      plays = {kStartMs + 3000};
      onRecentlyPlayed =
          [&, account](const RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
        if (c.relink) {
          EXPECT_TRUE(accounts::insertOauthToken(
                          db(), secrets, account.uuid, accounts::kServiceSpotify, "B1", "RB",
                          now.load() + std::chrono::hours(3), "Bob", relinked, "")
                          .ok());
        } else {
          EXPECT_TRUE(
              accounts::removeOauthToken(db(), account.uuid, accounts::kServiceSpotify).ok());
        }
        std::lock_guard relinkLock(mutex);
        onRecentlyPlayed = nullptr;
        if (c.answer != 200) return jsonResponse(R"({"error":{"status":500}})", c.answer);
        return std::nullopt;
      };
    }
    poll();
    auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
    if (!c.relink) {
      EXPECT_FALSE(stored.ok());
      continue;
    }
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->AccessToken, "B1");
    EXPECT_EQ(stored->RefreshToken, "RB");
    EXPECT_EQ(stored->Username, "Bob");
    EXPECT_EQ(stored->LastSynced, relinked);
    ASSERT_TRUE(accounts::removeOauthToken(db(), account.uuid, accounts::kServiceSpotify).ok());
  }
}

// Two accounts whose recently-played requests are answered only once both are in flight.
TEST_F(SpotifyTest, UsersArePolledSideBySide) {
  std::condition_variable arrived;
  int inFlight = 0;
  int most = 0;
  onRecentlyPlayed = [&](const RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inFlight);
    arrived.notify_all();
    // A bound, not a measurement: polled one after another, the other never arrives.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 2; });
    --inFlight;
    return std::nullopt;
  };
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  Account first = makeAccount("first", "tokenfirst");
  Account second = makeAccount("second", "tokensecond");
  linkDirectly(first, now.load() + std::chrono::hours(2), start);
  linkDirectly(second, now.load() + std::chrono::hours(2), start);
  plays = {kStartMs + 3000};
  poll();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(spotifyScrobbles(), 2);
}

// Under a lease that has passed to another instance the poll stores no play and leaves the
// bound as it was. A token it had to refresh on the way is saved all the same: Spotify may
// have replaced the refresh token, and the link would be lost with it.
TEST_F(SpotifyTest, APollWhoseLeaseHasPassedOnStoresNothingButARefreshedToken) {
  Account account = makeAccount("fenced", "tokenfenced");
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  linkDirectly(account, now.load() - std::chrono::minutes(1), start);
  validToken = "A2";
  plays = {kStartMs + 1000, kStartMs + 2000};
  ASSERT_TRUE(db().query("INSERT INTO `job_leases` (`name`, `holder`, `fence`) VALUES "
                         "('spotify', 'instance-b', 2)")
                  .ok());
  store::LeaseFence passed("spotify", "instance-a", 1);
  poller->updateSpotifyData({}, passed);
  EXPECT_EQ(spotifyScrobbles(), 0);
  EXPECT_EQ(count("tracks"), 0);
  auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastSynced, start);
  EXPECT_EQ(stored->AccessToken, "A2");

  store::LeaseFence held("spotify", "instance-b", 2);
  poller->updateSpotifyData({}, held);
  EXPECT_EQ(spotifyScrobbles(), 2);
  stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastSynced, now.load());
}

TEST_F(SpotifyTest, ASilentAccountEndsAtItsDeadlineAndCostsOnlyItself) {
  // Long enough for the other account's poll on a loaded machine under the sanitizers.
  services->polls.deadline = std::chrono::seconds(3);
  onRecentlyPlayed =
      [](const RecordedRequest& request) -> std::optional<testing::ScriptedResponse> {
    if (request.headers.value("Authorization") != "Bearer S1") return std::nullopt;
    testing::ScriptedResponse silent;
    silent.hang = true;
    return silent;
  };
  Clock::time_point start{std::chrono::milliseconds(kStartMs)};
  Account stuck = makeAccount("stuck", "tokenstuck");
  Account fine = makeAccount("fine", "tokenfine");
  ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, stuck.uuid, accounts::kServiceSpotify, "S1",
                                         "RS", now.load() + std::chrono::hours(2), "Stuck", start,
                                         "")
                  .ok());
  linkDirectly(fine, now.load() + std::chrono::hours(2), start);
  plays = {kStartMs + 3000};
  ::testing::internal::CaptureStdout();
  poll();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("HTTP request cancelled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to get recently played tracks for user: stuck"), std::string::npos)
      << out;
  EXPECT_EQ(spotifyScrobbles(), 1);
  EXPECT_EQ(
      accounts::getOauthToken(db(), secrets, fine.uuid, accounts::kServiceSpotify)->LastSynced,
      now.load());
  EXPECT_EQ(
      accounts::getOauthToken(db(), secrets, stuck.uuid, accounts::kServiceSpotify)->LastSynced,
      start);
}

TEST_F(SpotifyTest, TheCallbackLinksOnlyTheUserTheStateNames) {
  Account alice = makeAccount("alice", "tokenalice");
  Account bob = makeAccount("bob", "tokenbob");
  accounts::CustomClaims claims;
  claims.sub = alice.uuid;
  auto answer = getSpotifyClientID(*services, post("/", ""), claims, "");
  auto body = json::parse(answer.body).as_object();
  std::string state(body["state"].as_string());
  EXPECT_EQ(body["token"].as_string(), "client-id");
  EXPECT_EQ(body["url"].as_string(),
            server.url() +
                "/authorize?client_id=client-id&redirect_uri=http%3A%2F%2Flocalhost%3A42069%2Fapi%"
                "2Fv1%2Flink%2Fspotify&response_type=code&scope=user-read-recently-played%20user-"
                "read-currently-playing&state=" +
                platform::percentEncode(state));

  auto callback = [this](const std::string& query) {
    http::Request request = post("/api/v1/link/spotify", "");
    request.method = "GET";
    request.rawQuery = query;
    return postSpotifyReponse(*services, request);
  };
  std::string forged = bob.uuid + state.substr(alice.uuid.size());
  std::string expired = makeLinkState(services->stateKey, alice.uuid,
                                      now.load() - kLinkStateLifetime - std::chrono::seconds(1));
  std::string otherKey = makeLinkState(linkStateKey("other"), alice.uuid, now.load());
  for (const auto& query : {
           std::string("code=good"),
           "code=good&state=" + bob.uuid,
           "code=good&state=" + platform::percentEncode(forged),
           "code=good&state=" + platform::percentEncode(expired),
           "code=good&state=" + platform::percentEncode(otherKey),
           "error=access_denied&state=" + platform::percentEncode(state),
           "state=" + platform::percentEncode(state),
           "code=bad&state=" + platform::percentEncode(state),
       }) {
    auto refused = callback(query);
    EXPECT_EQ(refused.status, 200) << query;
    EXPECT_EQ(refused.body, R"({"error":"Failed to connect to spotify"})") << query;
  }
  EXPECT_EQ(count("oauth_tokens"), 0);

  auto linked = callback("code=good&state=" + platform::percentEncode(state));
  EXPECT_EQ(linked.status, 302);
  EXPECT_EQ(linked.headers.value("Location"), "http://localhost:3000/user");
  auto exchange = server.requestsTo("/api/token").back();
  EXPECT_EQ(exchange.formValue("redirect_uri"), "http://localhost:42069/api/v1/link/spotify");
  auto stored = accounts::getOauthToken(db(), secrets, alice.uuid, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->AccessToken, "BQD3xZ-example-access-token");
  EXPECT_EQ(stored->RefreshToken, "AQB-example-refresh-token");
  EXPECT_EQ(stored->Username, "Alice");
  EXPECT_EQ(stored->LastSynced, now.load() - std::chrono::minutes(30));
  EXPECT_EQ(count("oauth_tokens"), 1);

  EXPECT_EQ(deleteSpotify(*services, post("/", ""), claims, "").body,
            R"({"message":"Spotify account successfully unlinked"})");
  EXPECT_EQ(count("oauth_tokens"), 0);
}

TEST_F(SpotifyTest, TheCallbackRouteAnswersEveryMethod) {
  app::Settings settings;
  settings.JwtToken = "route-secret";
  http::Limiters limiters;
  reads::Statistics statistics(db(), cache());
  app::Components components(app::Services{settings, db(), cache(), limiters, statistics});
  http::Router router = app::buildRouter(components);
  for (const char* method : {"GET", "POST", "PUT"}) {
    http::Request request = post("/api/v1/link/spotify", "");
    request.method = method;
    request.target = "/api/v1/link/spotify?code=x";
    request.rawQuery = "code=x";
    auto response = router.handle(request);
    EXPECT_EQ(response.body, R"({"error":"Failed to connect to spotify"})") << method;
  }
}

// The expiry is read from the state itself; however far off it is, it is compared, never
// overflowed into the clock's nanoseconds.
TEST(SpotifyLinkStateTest, FarExpiriesAreComparedWithoutOverflow) {
  const std::string key = linkStateKey("server secret");
  const std::string user = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto signedState = [&key](const std::string& payload) {
    return payload + "." +
           platform::base64UrlEncode(platform::hmac(platform::HmacDigest::kSha256, key, payload));
  };
  struct Case {
    std::string expiry;
    const char* expected;  // the user, or the error text
  } cases[] = {
      {"1700000001", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"1700000000", "state expired"},
      {"9223372036854775807", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"-9223372036854775808", "state expired"},
      {"9223372036854775808", "malformed state"},
  };
  for (const auto& c : cases) {
    auto verified = verifyLinkState(key, signedState(user + "." + c.expiry), now);
    EXPECT_EQ(verified ? *verified : verified.error().message, c.expected) << c.expiry;
  }
}

TEST(SpotifyRedirectTest, DevelopmentFrontEndIsSentToTheApiServer) {
  EXPECT_EQ(spotifyRedirectUrl("http://localhost:3000"),
            "http://localhost:42069/api/v1/link/spotify");
  EXPECT_EQ(spotifyRedirectUrl("https://music.example.com"),
            "https://music.example.com/api/v1/link/spotify");
}

}  // namespace
}  // namespace tunelark::ingest
