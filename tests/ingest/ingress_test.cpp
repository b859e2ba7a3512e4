#include "ingest/ingress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ingest/ingest_fixture.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "support/commit_cutting_proxy.h"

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

// The request's session dies while the scrobble insert runs, after the artist, album and
// track were written: the server drops the whole transaction, and the pool goes on with a new
// session.
TEST_F(IngressTest, AListenWhoseSessionIsKilledIsStoredWholeOnANewOne) {
  // The trigger holds the first scrobble insert until its session is killed (the session then
  // shows the trigger's statement); bounded, so a test that never finds the session still
  // ends. The marker lives in a MEMORY table, which a rollback does not restore, so the
  // retried insert passes.
  ASSERT_TRUE(db().execScript("CREATE TABLE `hold_once` (`n` INT) ENGINE=MEMORY; "
                              "INSERT INTO `hold_once` VALUES (1); "
                              "CREATE TRIGGER `hold_scrobbles` BEFORE INSERT ON `scrobbles` "
                              "FOR EACH ROW BEGIN IF (SELECT COUNT(*) FROM `hold_once`) > 0 THEN "
                              "DELETE FROM `hold_once`; SET @held = SLEEP(30); END IF; END")
                  .ok());
  std::thread killer([&] {
    for (int tries = 0; tries < 200; ++tries) {
      auto held = db().query(
          "SELECT `ID` FROM information_schema.`PROCESSLIST` WHERE `DB` = DATABASE() AND "
          "`INFO` = 'SET @held = SLEEP(30)'");
      ASSERT_TRUE(held.ok()) << held.error().message;
      if (!held->rows.empty()) {
        std::int64_t id = std::stoll(held->rows[0].text(0));
        ASSERT_TRUE(db().query("KILL CONNECTION " + std::to_string(id)).ok());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the scrobble insert never showed up";
  });
  http::Response answer = send(kJellyfin, jellyfinBody());
  killer.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"success"})");
  for (const char* table : {"artists", "albums", "tracks", "album_artist", "track_album",
                            "track_artist", "scrobbles"}) {
    EXPECT_EQ(count(table), 1) << table;
  }
  EXPECT_NE(ttl(jellyfinKey()), -2);
  EXPECT_EQ(send(kJellyfin, jellyfinBody()).body, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);
}

// The connection goes down while the COMMIT is under way, so the service cannot know from
// the commit's answer whether the listen is stored. It reads that back on a new connection:
// stored, it answers success and writes the key; not stored, it stores the listen again.
// Either way the listen is stored once, and a resend is a repeat.
TEST_F(IngressTest, ACommitWhoseAnswerIsLostIsReadBack) {
  using Cut = testing::CommitCuttingProxy::Cut;
  struct Case {
    const char* name;
    Cut cut;
  } cases[] = {
      {"committed, answer lost", Cut::kAfterServerAnswered},
      {"never reached the server", Cut::kBeforeForwarding},
  };
  auto options = testing::testDatabaseOptions(db().query("SELECT DATABASE()")->rows[0].text(0));
  testing::CommitCuttingProxy proxy(options.host, options.port);
  options.port = proxy.port();
  auto proxied = store::Database::open(options);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message;
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    std::string body = jellyfinBody({{"Name", c.name}});
    proxy.cutNextCommit(c.cut);
    http::Response answer =
        handleIngress(**proxied, cache(), post(kJellyfin, body), alice.uuid, kAddress);
    EXPECT_EQ(proxy.cuts(), round) << c.name;
    EXPECT_EQ(answer.body, R"({"message":"success"})") << c.name;
    EXPECT_EQ(count("scrobbles"), round) << c.name;
    EXPECT_GT(ttl(jellyfinKey({{"Name", c.name}})), 0) << c.name;
    EXPECT_EQ(handleIngress(**proxied, cache(), post(kJellyfin, body), alice.uuid, kAddress).body,
              R"({"message":"success"})")
        << c.name;
    EXPECT_EQ(count("scrobbles"), round) << c.name;
  }
}

// A commit that lost its connection while the server could not be reached either (a restart):
// the claim of the listen names its row, and the resend made once the server answers again
// stores the listen only if the first send did not.
TEST_F(IngressTest, AResendAfterACommitOfUnknownOutcomeIsStoredOnce) {
  using Cut = testing::CommitCuttingProxy::Cut;
  struct Case {
    const char* name;
    Cut cut;
    std::int64_t storedByTheFirstSend;
  } cases[] = {
      {"committed, outcome unknown", Cut::kAfterServerAnswered, 1},
      {"rolled back, outcome unknown", Cut::kBeforeForwarding, 0},
  };
  auto options = testing::testDatabaseOptions(db().query("SELECT DATABASE()")->rows[0].text(0));
  testing::CommitCuttingProxy proxy(options.host, options.port);
  options.port = proxy.port();
  auto proxied = store::Database::open(options);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message;
  std::int64_t before = 0;
  for (const auto& c : cases) {
    std::string body = jellyfinBody({{"Name", c.name}});
    // The listen's transaction runs on the session already open; every later one is refused.
    ASSERT_TRUE((*proxied)->query("SELECT 1").ok());
    proxy.refuseNewConnections(true);
    proxy.cutNextCommit(c.cut);
    auto send = [&] {
      return handleIngress(**proxied, cache(), post(kJellyfin, body), alice.uuid, kAddress).body;
    };
    // Not the driver's text of the lost connection: that is for the log.
    EXPECT_EQ(send(), R"({"error":"Failed to store scrobble"})") << c.name;
    EXPECT_EQ(count("scrobbles"), before + c.storedByTheFirstSend) << c.name;
    EXPECT_EQ(send(), R"({"error":"Failed to store scrobble"})") << c.name;
    proxy.refuseNewConnections(false);
    EXPECT_EQ(send(), R"({"message":"success"})") << c.name;
    EXPECT_EQ(send(), R"({"message":"success"})") << c.name;
    EXPECT_EQ(count("scrobbles"), before + 1) << c.name;
    EXPECT_GT(ttl(jellyfinKey({{"Name", c.name}})), 0) << c.name;
    before = count("scrobbles");
  }
}

// A session killed while a catalogue look-up waits (here on a table lock) is a lost
// connection like any other: the listen is stored on a new one, not refused as unmappable.
TEST_F(IngressTest, ALookUpWhoseSessionIsKilledIsRepeatedOnANewOne) {
  for (const char* table : {"artists", "tracks"}) {
    auto locker = db().session();
    ASSERT_TRUE(locker.ok());
    ASSERT_TRUE(locker->execScript(std::string("LOCK TABLES `") + table + "` WRITE").ok());
    std::thread killer([&] {
      for (int tries = 0; tries < 200; ++tries) {
        auto waiting = db().query(
            "SELECT `ID` FROM information_schema.`PROCESSLIST` WHERE `DB` = DATABASE() AND "
            "`ID` <> CONNECTION_ID() AND `INFO` LIKE ?",
            {std::string("SELECT %`") + table + "`%"});
        ASSERT_TRUE(waiting.ok()) << waiting.error().message;
        if (!waiting->rows.empty()) {
          std::int64_t id = std::stoll(waiting->rows[0].text(0));
          ASSERT_TRUE(db().query("KILL CONNECTION " + std::to_string(id)).ok());
          ASSERT_TRUE(locker->execScript("UNLOCK TABLES").ok());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ADD_FAILURE() << "the look-up in " << table << " never showed up";
      ASSERT_TRUE(locker->execScript("UNLOCK TABLES").ok());
    });
    std::string body = jellyfinBody({{"Name", table}});
    http::Response answer = send(kJellyfin, body);
    killer.join();
    EXPECT_EQ(answer.body, R"({"message":"success"})") << table;
    EXPECT_GT(ttl(jellyfinKey({{"Name", table}})), 0) << table;
  }
  // The fixture's MusicBrainz ids make both events one artist, album and track.
  EXPECT_EQ(count("artists"), 1);
  EXPECT_EQ(count("tracks"), 1);
  EXPECT_EQ(count("scrobbles"), 2);
}

// Clients that fire one event twice at once exist: of each pair, one stores and the other is
// the repeat.
TEST_F(IngressTest, OneListenSentTwiceAtOnceIsStoredOnce) {
  constexpr int kPairs = 40;
  std::vector<std::string> answers(2 * kPairs);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 2 * kPairs; ++i) {
    threads.emplace_back([&, i] {
      std::string body = jellyfinBody({{"Name", "Track " + std::to_string(i / 2)}});
      ++ready;
      while (ready < 2 * kPairs) std::this_thread::yield();
      answers[i] = send(kJellyfin, body).body;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 2 * kPairs; ++i) {
    EXPECT_EQ(answers[i], R"({"message":"success"})") << "send " << i;
  }
  EXPECT_EQ(count("scrobbles"), kPairs);
}

// A second send of a listen whose first send is still in its transaction must not answer
// "success" before the first has committed: the first may yet fail, and the client would never
// send the listen again.
TEST_F(IngressTest, ASecondSendWaitsForTheFirstToCommit) {
  auto locker = db().session();
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->execScript("LOCK TABLES `artists` WRITE").ok());
  std::atomic<bool> firstAnswered{false}, secondAnswered{false};
  std::string firstAnswer, secondAnswer;
  std::thread first([&] {
    firstAnswer = send(kJellyfin, jellyfinBody()).body;
    firstAnswered = true;
  });
  bool blocked = false;
  for (int tries = 0; tries < 200 && !blocked; ++tries) {
    auto waiting = db().query(
        "SELECT 1 FROM information_schema.`PROCESSLIST` WHERE `DB` = DATABASE() AND "
        "`ID` <> CONNECTION_ID() AND `INFO` LIKE 'SELECT %FROM `artists`%'");
    ASSERT_TRUE(waiting.ok()) << waiting.error().message;
    blocked = !waiting->rows.empty();
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(blocked) << "the first send never reached its look-up";
  std::thread second([&] {
    secondAnswer = send(kJellyfin, jellyfinBody()).body;
    secondAnswered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(secondAnswered) << "answered while the first send was still storing: "
                               << secondAnswer;
  ASSERT_TRUE(locker->execScript("UNLOCK TABLES").ok());
  first.join();
  second.join();
  EXPECT_EQ(firstAnswer, R"({"message":"success"})");
  EXPECT_EQ(secondAnswer, R"({"message":"success"})");
  EXPECT_EQ(count("scrobbles"), 1);
}

// The claim of a send that fails is given up; a send waiting on it then stores the listen
// itself, and so does one that waits in vain on a claim left by a process that died: the
// same-play rule keeps the listen from being stored twice.
TEST_F(IngressTest, ASendWaitingOnAnotherStoresWhenTheOtherGivesUpOrNeverEnds) {
  cache().setRedisValTtl(jellyfinKey(), "claimed", std::chrono::seconds(60));
  std::thread giveUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cache().deleteRedisKey(jellyfinKey());
  });
  EXPECT_EQ(send(kJellyfin, jellyfinBody()).body, R"({"message":"success"})");
  giveUp.join();
  EXPECT_EQ(count("scrobbles"), 1);
  EXPECT_GT(ttl(jellyfinKey()), 60);

  // The wait is measured by a clock that moves a second with every reading.
  const boost::json::object other{{"Name", "Other"}};
  cache().setRedisValTtl(jellyfinKey(other), "claimed", std::chrono::seconds(60));
  MonotonicTime waited{};
  auto answer =
      handleIngress(db(), cache(), post(kJellyfin, jellyfinBody(other)), alice.uuid, kAddress,
                    systemWallClock(), [&waited] { return waited += std::chrono::seconds(1); });
  EXPECT_EQ(answer.body, R"({"message":"success"})");
  EXPECT_EQ(waited, MonotonicTime{} + std::chrono::seconds(6));
  EXPECT_EQ(count("scrobbles"), 2);
  EXPECT_EQ(cache().getRedisVal(jellyfinKey(other)), "1");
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
  constexpr int kListeners = 50;
  std::vector<Account> accounts;
  for (int i = 0; i < kListeners; ++i) {
    accounts.push_back(makeAccount("listener" + std::to_string(i), "token" + std::to_string(i)));
  }
  // Each round is one new artist, album and track heard by every account at once. In the
  // first, neither source carries MusicBrainz ids, so all meet on the names; in the second,
  // every event carries the same ids.
  struct Round {
    const char* name;
    std::function<http::Response(const Account&, int)> listen;
  } rounds[] = {
      {"names, both sources",
       [&](const Account& account, int i) {
         return i % 2 == 1 ? send(kMultiScrobbler,
                                  R"({"artists":["Radiohead"],"album":"OK Computer",)"
                                  R"("track":"Karma Police","duration":264,)"
                                  R"("playDate":"2021-08-15T10:11:12Z"})",
                                  account)
                           : send(kJellyfin,
                                  jellyfinBody({{"Provider_musicbrainzartist", ""},
                                                {"Provider_musicbrainzalbum", ""},
                                                {"Provider_musicbrainztrack", ""}}),
                                  account);
       }},
      {"MusicBrainz ids",
       [&](const Account& account, int) {
         return send(
             kJellyfin,
             jellyfinBody({{"Artist", "Portishead"}, {"Album", "Dummy"}, {"Name", "Roads"}}),
             account);
       }},
  };
  int round = 0;
  for (const auto& r : rounds) {
    ++round;
    std::vector<std::string> answers(kListeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kListeners; ++i) {
      threads.emplace_back([&, i] { answers[i] = r.listen(accounts[i], i).body; });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kListeners; ++i) {
      EXPECT_EQ(answers[i], R"({"message":"success"})") << r.name << ", listener " << i;
    }
    EXPECT_EQ(count("artists"), round) << r.name;
    EXPECT_EQ(count("albums"), round) << r.name;
    EXPECT_EQ(count("tracks"), round) << r.name;
    EXPECT_EQ(count("scrobbles"), round * kListeners) << r.name;
  }
}

}  // namespace
}  // namespace tunelark::ingest
