#include "ingest/ingress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ingest/ingest_fixture.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"

namespace tunelark::ingest {
namespace {

constexpr const char* kJellyfin = "/api/v1/ingress/jellyfin";
constexpr const char* kMultiScrobbler = "/api/v1/ingress/multiscrobbler";

class IngressTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    alice = makeAccount("alice", "tokenA");
  }

  http::Response send(const char* path, std::string body, const Account& account) {
    return handleIngress(db(), cache(), post(path, std::move(body)), account.uuid, kAddress);
  }
  http::Response send(const char* path, std::string body) {
    return send(path, std::move(body), alice);
  }

  std::string jellyfinKey(const boost::json::object& changes = {}) {
    return jellyfinDedupKey(alice.uuid, *decodeJellyfinRequest(jellyfinBody(changes))).key;
  }

  Account alice;
};

TEST_F(IngressTest, Answers) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {kJellyfin, "", 400, R"({"error":"Invalid JSON"})"},
      {kJellyfin, R"({"Year":"1997"})", 400, R"({"error":"Invalid JSON"})"},
      {kJellyfin, "{\"IsPaused\": False}", 400, R"({"error":"Invalid JSON"})"},
      {kJellyfin, jellyfinBody({{"ItemType", "Video"}}), 200,
       R"({"error":"Media type not audio"})"},
      {kJellyfin, jellyfinBody({{"Album", ""}}), 200, R"({"error":"Missing album data"})"},
      {kMultiScrobbler, "", 200, R"({"error":"EOF"})"},
      {kMultiScrobbler, R"({"playDate":"today"})", 200,
       R"({"error":"json: member playDate is not an RFC 3339 date-time"})"},
      {"/api/v1/ingress/lastfm", "{}", 400, "{\"error\":\"Unknown ingress type\"}\n"},
  };
  for (const auto& c : cases) {
    http::Response answer = send(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
  }
  EXPECT_EQ(count("artists"), 0);
  EXPECT_EQ(count("scrobbles"), 0);
}

TEST_F(IngressTest, JellyfinListenIsStoredOnceAndItsKeyLivesForTheTrack) {
  http::Response first = send(kJellyfin, jellyfinBody());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);
  long long lifetime = ttl(jellyfinKey());
  EXPECT_GT(lifetime, 250);
  EXPECT_LE(lifetime, 264);

  // Every later event of the same play is a repeat, whatever its kind.
  EXPECT_EQ(send(kJellyfin, jellyfinBody({{"NotificationType", "PlaybackStop"}})).body,
            R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);

  // Another account listening to the same item on the same server is a listen of its own.
  Account bob = makeAccount("bob", "tokenB");
  EXPECT_EQ(send(kJellyfin, jellyfinBody(), bob).body, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 2);

  // A run time that does not read as h:m:s gives a key that never expires.
  EXPECT_EQ(send(kJellyfin, jellyfinBody({{"Name", "Airbag"}, {"RunTime", "4:44"}})).body,
            R"({"message":"success"})");
  EXPECT_EQ(ttl(jellyfinKey({{"Name", "Airbag"}, {"RunTime", "4:44"}})), -1);
}

TEST_F(IngressTest, MultiScrobblerKeyLivesADay) {
  std::string body =
      R"({"artists":["Massive Attack","Elizabeth Fraser"],"album":"Mezzanine","track":"Teardrop",)"
      R"("duration":330,"playDate":"2021-08-15T10:11:12.5Z"})";
  EXPECT_EQ(send(kMultiScrobbler, body).body, R"({"message":"success"})");
  EXPECT_EQ(send(kMultiScrobbler, body).body, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);
  long long lifetime =
      ttl(multiScrobblerDedupKey(alice.uuid, *decodeMultiScrobblerRequest(body)).key);
  EXPECT_GT(lifetime, 86000);
  EXPECT_LE(lifetime, 86400);
}

TEST_F(IngressTest, AFailedListenLeavesNothingAndIsStoredWhenSentAgain) {
  ASSERT_TRUE(db().execScript("CREATE TRIGGER `refuse_scrobbles` BEFORE INSERT ON `scrobbles` "
                              "FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
                  .ok());
  EXPECT_EQ(send(kJellyfin, jellyfinBody()).body, R"({"error":"Failed to map track"})");
  EXPECT_EQ(send(kMultiScrobbler, R"({"artists":["A","B"],"album":"C","track":"D"})").body,
            R"({"error":"Failed to map track"})");
  for (const char* table : {"artists", "albums", "tracks", "album_artist", "track_album",
                            "track_artist", "track_keys", "scrobbles"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(ttl(jellyfinKey()), -2);

  ASSERT_TRUE(db().execScript("DROP TRIGGER `refuse_scrobbles`").ok());
  EXPECT_EQ(send(kJellyfin, jellyfinBody()).body, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);
}

TEST_F(IngressTest, NoTransactionNoWork) {
  auto closed = store::Database::open(
      testing::testDatabaseOptions(db().query("SELECT DATABASE()")->rows[0].text(0)));
  ASSERT_TRUE(closed.ok());
  (*closed)->close();
  http::Response answer =
      handleIngress(**closed, cache(), post(kJellyfin, jellyfinBody()), alice.uuid, kAddress);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"error":"Failed to store scrobble"})");
  EXPECT_EQ(ttl(jellyfinKey()), -2);
}

TEST_F(IngressTest, ConcurrentFirstListensShareOneCatalogueEntry) {
  constexpr int kListeners = 8;
  std::vector<Account> accounts;
  for (int i = 0; i < kListeners; ++i) {
    accounts.push_back(makeAccount("listener" + std::to_string(i), "token" + std::to_string(i)));
  }
  std::vector<std::string> answers(kListeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kListeners; ++i) {
    threads.emplace_back([&, i] {
      bool multi = i % 2 == 1;
      // Both sources name the same artist, album and track; neither carries MusicBrainz ids,
      // so all meet on the names.
      answers[i] = multi ? send(kMultiScrobbler,
                                R"({"artists":["Radiohead"],"album":"OK Computer",)"
                                R"("track":"Karma Police","duration":264,)"
                                R"("playDate":"2021-08-15T10:11:12Z"})",
                                accounts[i])
                               .body
                         : send(kJellyfin,
                                jellyfinBody({{"Provider_musicbrainzartist", ""},
                                              {"Provider_musicbrainzalbum", ""},
                                              {"Provider_musicbrainztrack", ""}}),
                                accounts[i])
                               .body;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kListeners; ++i) {
    EXPECT_EQ(answers[i], R"({"message":"success"})") << "listener " << i;
  }
  EXPECT_EQ(count("artists"), 1);
  EXPECT_EQ(count("albums"), 1);
  EXPECT_EQ(count("tracks"), 1);
  EXPECT_EQ(count("scrobbles"), kListeners);
}

}  // namespace
}  // namespace tunelark::ingest
