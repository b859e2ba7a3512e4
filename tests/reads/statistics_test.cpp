/*
 * Tests the site-wide counts and the snapshot of them kept in the cache. A request is answered
 * from the snapshot if there is one; an old one is still served while a recount runs behind the
 * answer, and with none the tables are counted at once and the result stored. The fixture writes
 * rows and snapshots with different numbers, so an answer shows where it came from. The last tests
 * need no database: they check how a snapshot's time is written and read, up to the limits of the
 * clock.
 */
#include "reads/statistics.h"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <boost/json/parse.hpp>

#include "http/json.h"
#include "reads_fixture.h"
#include "support/private_redis.h"
#include "support/service_sandbox.h"

namespace tunelark::reads {
namespace {

using namespace std::chrono_literals;

class StatisticsTest : public ReadsTest {
 protected:
  // The rows give 2 users, 3 scrobbles, 2 tracks and 1 artist; "gone" is inactive and must not be
  // counted. The cache has to be connected before Statistics is built on it.
  void SetUp() override {
    auto connected = store::Cache::connect(testing::testCacheOptions());
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    cache = std::move(*connected);
    statistics = std::make_unique<Statistics>(db(), *cache);
    std::string artist = addArtist("Band");
    std::string track = addTrack("Song", {addAlbum("Album")}, {artist});
    addTrack("Other", {}, {artist});
    std::string user = addUser("alice");
    addUser("bob");
    addUser("gone", false);
    addScrobbles(user, track, 3);
  }

  // Statistics was built on the cache and the database, so it is ended first, while both still
  // exist.
  void TearDown() override { statistics.reset(); }

  // A snapshot as the service writes it, `age` old.
  void storeSnapshot(std::chrono::seconds age) {
    // No number here equals a counted one: 7 users means the snapshot, 2 means a count.
    StatsRequest old{7, 70, 700, 7000, std::chrono::system_clock::now() - age};
    ASSERT_TRUE(cache->setRedisVal("stats", http::encodeJson(toJson(old))).ok());
  }

  std::unique_ptr<store::Cache> cache;
  std::unique_ptr<Statistics> statistics;
};

TEST_F(StatisticsTest, NoSnapshotCountsAtOnceAndStoresWhatItAnswers) {
  auto before = std::chrono::system_clock::now();
  auto response = handleStats(*statistics);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(response.status, 200);
  // The pattern also fixes the form of the time: UTC with a Z, and a fraction without trailing
  // zeros or none.
  EXPECT_TRUE(RE2::FullMatch(
      response.body,
      R"(\{"users":2,"scrobbles":3,"tracks":2,"artists":1,"last_updated":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"\})"))
      << response.body;
  // The cache holds the very bytes of the answer, so a later request can give the same text.
  EXPECT_EQ(cache->getRedisVal("stats"), response.body);
  auto stats = decodeStats(response.body);
  ASSERT_TRUE(stats.ok());
  // The microsecond of slack allows for a time that lost its last digits and so falls just before
  // `before`.
  EXPECT_GE(stats->LastUpdated, before - 1us);
  EXPECT_LE(stats->LastUpdated, after);
}

TEST_F(StatisticsTest, FreshSnapshotsAreServedAndStaleOnesRecountedBehindTheAnswer) {
  // The two ages lie on either side of the limit. The first case must finish before its snapshot
  // crosses it.
  struct Case {
    std::chrono::seconds age;
    bool recounts;
  } cases[] = {{299s, false}, {301s, true}};
  for (const auto& c : cases) {
    storeSnapshot(c.age);
    auto served = statistics->getStats();
    ASSERT_TRUE(served.ok());
    // The old number comes back in both cases: a stale snapshot does not make the caller wait for
    // the count.
    EXPECT_EQ(served->Users, 7) << c.age.count();
    // Without this wait the next read could come before the recount has stored its result.
    statistics->waitForRecount();
    auto next = statistics->getStats();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->Users, c.recounts ? 2 : 7) << c.age.count();
    EXPECT_EQ(next->Scrobbles, c.recounts ? 3 : 70) << c.age.count();
  }
}

TEST_F(StatisticsTest, UnreadableSnapshotsAndFailedCountsAnswerTheError) {
  // Broken text, a wrong type and a bad time all give the error; a snapshot that can't be read is
  // not replaced by a fresh count.
  for (const char* snapshot : {"not json", R"({"users":"many"})", R"({"last_updated":"soon"})"}) {
    ASSERT_TRUE(cache->setRedisVal("stats", snapshot).ok());
    EXPECT_EQ(handleStats(*statistics).body, R"({"error":"Error fetching stats"})") << snapshot;
  }
  // An empty value counts as no snapshot, so the tables are counted, which fails once `artists` is
  // gone. Nothing may be stored after that failure.
  ASSERT_TRUE(cache->setRedisVal("stats", "").ok());
  exec("DROP TABLE `artists`");
  EXPECT_EQ(handleStats(*statistics).body, R"({"error":"Error fetching stats"})");
  EXPECT_EQ(cache->getRedisVal("stats"), "");
}

TEST_F(StatisticsTest, CacheOutageStillAnswersCountedNumbers) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  auto live = store::Cache::connect(redis.options());
  ASSERT_TRUE(live.ok());
  redis.stop();
  Statistics offline(db(), **live);
  // The second round shows that the first left nothing to read: with the cache down, every answer
  // has to be counted.
  for (int i = 0; i < 2; ++i) {
    auto stats = offline.getStats();
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(stats->Users, 2);
    EXPECT_EQ(stats->Artists, 1);
  }
}

TEST(StatsSnapshotTest, TimesReadAsRfc3339) {
  using std::chrono::sys_days;
  auto base = sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(10) +
              std::chrono::minutes(11) + std::chrono::seconds(12);
  struct Case {
    const char* text;
    std::chrono::system_clock::time_point expected;
  } cases[] = {
      {"2024-05-01T10:11:12Z", base},
      {"2024-05-01T10:11:12.5Z", base + 500ms},
      {"2024-05-01T12:11:12.000000001+02:00", base + 1ns},
  };
  for (const auto& c : cases) {
    // "Users" is accepted for "users", and fields that are absent are no error. In the last case
    // 12:11:12 at +02:00 is 10:11:12 UTC, and the ninth digit of the fraction is kept as 1ns.
    auto stats = decodeStats(std::string(R"({"Users":1,"last_updated":")") + c.text + "\"}");
    ASSERT_TRUE(stats.ok()) << c.text;
    EXPECT_EQ(stats->Users, 1);
    EXPECT_EQ(stats->LastUpdated, c.expected) << c.text;
  }
  EXPECT_FALSE(decodeStats(R"({"last_updated":"2024-13-01T00:00:00Z"})").ok());
  EXPECT_EQ(
      http::encodeJson(toJson(StatsRequest{1, 2, 3, 4, base + 500ms})),
      R"({"users":1,"scrobbles":2,"tracks":3,"artists":4,"last_updated":"2024-05-01T10:11:12.5Z"})");
}

// The snapshot's time is read back into the clock, whose nanoseconds reach only about 292
// years either side of 1970: a later year is refused, never wrapped around.
TEST(StatsSnapshotTest, TimesBeyondTheClockAreRefused) {
  // The largest 64-bit count of nanoseconds falls within second 23:47:16 of 2262-04-11, and that
  // whole second is refused, so 15.999999999 is the last time accepted here. The last case has a
  // valid year as written, but its offset moves it into the year before 0000.
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"2262-04-11T23:47:15.999999999Z", true}, {"1677-09-21T00:12:45Z", true},
      {"2262-04-11T23:47:16Z", false},          {"9999-12-31T23:59:59Z", false},
      {"0000-01-01T00:00:00+23:59", false},
  };
  for (const auto& c : cases) {
    auto stats = decodeStats(std::string(R"({"last_updated":")") + c.text + "\"}");
    EXPECT_EQ(stats.ok(), c.readable) << c.text;
    if (!c.readable && !stats.ok()) {
      // The message repeats the time as it was written.
      EXPECT_EQ(stats.error().message,
                std::string("last_updated is not an RFC 3339 time: ") + c.text);
    }
  }
}

}  // namespace
}  // namespace tunelark::reads
