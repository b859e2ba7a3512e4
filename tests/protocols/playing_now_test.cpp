// One now-playing store for every source: what the Navidrome poll and the clients' "now
// playing" calls report shows on both routes that read it, the front-end's
// (/user/{uuid}/playing) and the profile's (/profile/{username}/playing-now), against the
// real MariaDB and Redis.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ingest/ingest_fixture.h"
#include "ingest/ingress.h"
#include "ingest/navidrome.h"
#include "ingest/now_playing.h"
#include "ingest/now_playing_route.h"
#include "protocols/audioscrobbler.h"
#include "protocols/client_endpoints.h"
#include "protocols/lastfm.h"
#include "protocols/listenbrainz.h"
#include "protocols/playing_now.h"

namespace tunelark::protocols {
namespace {

// The reports' own time, which only stamps them: their lifetime is the cache's.
const WallTime kReportedAt{std::chrono::seconds(1'718'452'800)};

namespace json = boost::json;

class PlayingNowTest : public ingest::IngestTest {
 protected:
  // The front-end's route, shortened to "track by artist on album (source, duration s)".
  std::string playing(const std::string& uuid) {
    ingest::CacheNowPlaying store(cache());
    std::string body =
        ingest::getNowPlaying(store, http::Request{}, accounts::CustomClaims{}, uuid).body;
    auto answer = json::parse(body).as_object();
    if (answer.at("playing").is_null()) return "nothing";
    const auto& entry = answer.at("playing").as_object();
    return std::string(entry.at("track").as_string()) + " by " +
           std::string(entry.at("artist").as_string()) + " on " +
           std::string(entry.at("album").as_string()) + " (" +
           std::string(entry.at("source").as_string()) + ", " +
           std::to_string(entry.at("duration").as_int64()) + " s)";
  }
  // One Navidrome poll's list for the user linked as "alice".
  void poll(const std::string& uuid, const std::vector<ingest::NavidromeNowPlaying>& entries) {
    ingest::CacheNowPlaying store(cache());
    ingest::reportNavidromeNowPlaying(store, uuid, "alice", entries, kReportedAt);
  }
  static ingest::NavidromeNowPlaying entry(const char* username, const char* title,
                                           const char* artist, const char* album,
                                           std::int64_t duration) {
    ingest::NavidromeNowPlaying entry;
    entry.Username = username;
    entry.Title = title;
    entry.Artist = artist;
    entry.Album = album;
    entry.Duration = duration;
    return entry;
  }
  // The profile's route, as it answers.
  std::string profile(const std::string& username) {
    http::Request request;
    request.method = "GET";
    request.pathVariables = {{"username", username}};
    return getPlayingNow(db(), cache(), request).body;
  }
};

TEST_F(PlayingNowTest, EverySourceShowsOnBothRoutes) {
  Account account = makeAccount("listener", "tokenlistener");
  const std::string& uuid = account.uuid;
  EXPECT_EQ(playing(uuid), "nothing");
  EXPECT_EQ(profile("listener"), R"({"playing_now":null})");

  auto client = [&](std::string_view source, const char* metadata,
                    std::optional<std::chrono::seconds> length) {
    return [&, source, metadata, length] {
      setPlayingNow(cache(), uuid, json::parse(metadata).as_object(), length, source, kReportedAt);
    };
  };
  // Through the webhook, as Jellyfin posts it.
  auto jellyfin = [&](json::object changes) {
    return [&, changes] {
      EXPECT_EQ(ingest::handleIngress(db(), cache(),
                                      post("/api/v1/ingress/jellyfin", jellyfinBody(changes)), uuid,
                                      std::string("127.0.0.1"))
                    .body,
                R"({"message":"success"})");
    };
  };
  auto polled = [&](std::vector<ingest::NavidromeNowPlaying> entries) {
    return [&, entries] { poll(uuid, entries); };
  };
  struct Case {
    const char* source;
    std::function<void()> report;
    const char* playing;
    const char* profile;
    long long lifetime;
  } cases[] = {
      {"ListenBrainz",
       client(kSourceListenBrainz,
              R"({"artist_name":"Portishead","track_name":"Roads","release_name":"Dummy",)"
              R"("additional_info":{"duration_ms":305000,"media_player":"mpv"}})",
              std::chrono::seconds(305)),
       "Roads by Portishead on Dummy (listenbrainz, 305 s)",
       R"({"playing_now":{"artist_name":"Portishead","track_name":"Roads","release_name":"Dummy",)"
       R"("additional_info":{"duration_ms":305000,"media_player":"mpv"}}})",
       305},
      {"Last.fm without a duration",
       client(kSourceLastFm,
              R"({"artist_name":"Tricky","track_name":"Hell Is Round the Corner",)"
              R"("additional_info":{"submission_client":"Last.fm"}})",
              std::nullopt),
       "Hell Is Round the Corner by Tricky on  (lastfm, 0 s)",
       R"({"playing_now":{"artist_name":"Tricky","track_name":"Hell Is Round the Corner",)"
       R"("additional_info":{"submission_client":"Last.fm"}}})",
       600},
      {"Audioscrobbler with a length past a day",
       client(kSourceAudioscrobbler,
              R"({"artist_name":"Björk","track_name":"Jóga","release_name":"Homogenic",)"
              R"("additional_info":{"submission_client":"Audioscrobbler"}})",
              std::chrono::seconds(90000)),
       "Jóga by Björk on Homogenic (audioscrobbler, 0 s)",
       R"({"playing_now":{"artist_name":"Björk","track_name":"Jóga","release_name":"Homogenic",)"
       R"("additional_info":{"submission_client":"Audioscrobbler"}}})",
       600},
      {"the Navidrome poll",
       polled({entry("bob", "Theirs", "Other", "Other Album", 100),
               entry("alice", "Teardrop", "Massive Attack", "Mezzanine", 330)}),
       "Teardrop by Massive Attack on Mezzanine (navidrome, 330 s)",
       R"({"playing_now":{"artist_name":"Massive Attack","track_name":"Teardrop",)"
       R"("release_name":"Mezzanine","additional_info":{"duration_ms":330000,)"
       R"("submission_client":"navidrome"}}})",
       150},
      {"the Navidrome poll with a duration no track has",
       polled({entry("alice", "Teardrop", "Massive Attack", "", INT64_MAX)}),
       "Teardrop by Massive Attack on  (navidrome, 9223372036854775807 s)",
       R"({"playing_now":{"artist_name":"Massive Attack","track_name":"Teardrop",)"
       R"("additional_info":{"submission_client":"navidrome"}}})",
       150},
      {"Jellyfin's start", jellyfin({}),
       "Karma Police by Radiohead on OK Computer (jellyfin, 264 s)",
       R"({"playing_now":{"artist_name":"Radiohead","track_name":"Karma Police",)"
       R"("release_name":"OK Computer","additional_info":{"duration_ms":264000,)"
       R"("submission_client":"jellyfin"}}})",
       264},
      {"Jellyfin's progress a minute in",
       jellyfin({{"NotificationType", "PlaybackProgress"}, {"PlaybackPositionTicks", 600000000}}),
       "Karma Police by Radiohead on OK Computer (jellyfin, 264 s)",
       R"({"playing_now":{"artist_name":"Radiohead","track_name":"Karma Police",)"
       R"("release_name":"OK Computer","additional_info":{"duration_ms":264000,)"
       R"("submission_client":"jellyfin"}}})",
       204},
      {"Jellyfin's stop", jellyfin({{"NotificationType", "PlaybackStop"}}), "nothing",
       R"({"playing_now":null})", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    c.report();
    EXPECT_EQ(playing(uuid), c.playing);
    EXPECT_EQ(profile("listener"), c.profile);
    long long left = ttl("nowplaying:" + uuid);
    EXPECT_LE(left, c.lifetime);
    EXPECT_GE(left, c.lifetime < 0 ? c.lifetime : c.lifetime - 5);
  }
}

// A poll that sees nothing playing takes away its own report, not a client's.
TEST_F(PlayingNowTest, AnEmptyPollClearsOnlyWhatThePollReported) {
  Account account = makeAccount("listener", "tokenlistener");
  const std::string& uuid = account.uuid;
  poll(uuid, {entry("alice", "Teardrop", "Massive Attack", "Mezzanine", 330)});
  poll(uuid, {});
  EXPECT_EQ(playing(uuid), "nothing");
  EXPECT_EQ(profile("listener"), R"({"playing_now":null})");

  setPlayingNow(cache(), uuid,
                json::parse(R"({"artist_name":"Portishead","track_name":"Roads"})").as_object(),
                std::nullopt, kSourceListenBrainz, kReportedAt);
  poll(uuid, {});
  EXPECT_EQ(playing(uuid), "Roads by Portishead on  (listenbrainz, 0 s)");
  EXPECT_EQ(profile("listener"),
            R"({"playing_now":{"artist_name":"Portishead","track_name":"Roads"}})");
}

// A report lapses with its lifetime: once the cache no longer holds it, both routes answer
// nothing, and an entry the store cannot read is nothing too.
TEST_F(PlayingNowTest, ALapsedOrUnreadableReportIsNothing) {
  Account account = makeAccount("listener", "tokenlistener");
  const std::string& uuid = account.uuid;
  for (const char* stored : {"", "not json", "[]", R"({"track":"Roads"})"}) {
    SCOPED_TRACE(stored);
    setPlayingNow(cache(), uuid, json::parse(R"({"artist_name":"A","track_name":"T"})").as_object(),
                  std::chrono::seconds(30), kSourceLastFm, kReportedAt);
    if (*stored == '\0') {
      cache().deleteRedisKey("nowplaying:" + uuid);  // what the expiry does
    } else {
      cache().setRedisValTtl("nowplaying:" + uuid, stored, std::chrono::seconds(30));
    }
    EXPECT_EQ(playing(uuid), "nothing");
    EXPECT_EQ(profile("listener"), R"({"playing_now":null})");
  }
}

}  // namespace
}  // namespace tunelark::protocols
