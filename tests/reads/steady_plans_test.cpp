// The read statements as the service runs them: prepared once per pooled connection and
// re-used, each after any of the others. A plan that is right the first time may be planned
// differently on a later execution, which an EXPLAIN of a fresh statement cannot show; the
// session's handler counters show it, since a scan of a table reads every row of it one
// after the other (Handler_read_rnd_next), while an index look-up reads none that way.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "accounts/users.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "http/rate_limiter.h"
#include "protocols/listenbrainz.h"
#include "reads/activity.h"
#include "reads/charts.h"
#include "reads/history.h"
#include "reads/history_pages.h"
#include "reads/period_charts.h"
#include "reads_fixture.h"
#include "store/cache.h"

namespace tunelark::reads {
namespace {

// Rows an operation may read one after the other without scanning a table: those of its
// derived and temporary tables, which hold the answered rows or one row per track of the
// user. A quarter of the fixture's 2,400 listens; a scan of `scrobbles` reads all of them.
constexpr std::int64_t kSequentialReadsWithoutScan = 600;

class SteadyPlansTest : public ReadsTest {
 protected:
  // One listener who holds most of the listens, as in a household where one person listens
  // all day: for that user a scan of the whole table is close to the cost of the index, which
  // is where a re-planned statement turns to the scan. 2,400 listens in all.
  void SetUp() override {
    std::string album = addAlbum("Album");
    std::string second = addAlbum("Second");
    std::string guest = addArtist("Guest");
    for (int t = 0; t < 20; ++t) {
      std::string artist = addArtist("Artist " + std::to_string(t));
      tracks_.push_back(addTrack("Track " + std::to_string(t),
                                 t % 5 == 0 ? std::vector{album, second} : std::vector{album},
                                 t % 4 == 0 ? std::vector{artist, guest} : std::vector{artist}));
    }
    albums_ = {album, second};
    heavy_ = addUser("heavy");
    for (const auto& track : tracks_) addScrobbles(heavy_, track, 100);
    for (const char* name : {"light", "casual"}) {
      light_.push_back(addUser(name));
      for (const auto& track : tracks_) addScrobbles(light_.back(), track, 10);
    }
    exec(
        "ANALYZE TABLE `scrobbles`, `tracks`, `artists`, `albums`, `track_album`, "
        "`track_artist`, `users`");
    artist_ = firstText(
        "SELECT BIN_TO_UUID(`artist`, true) FROM `track_artist` WHERE `track` = "
        "UUID_TO_BIN(?, true) LIMIT 1",
        tracks_[0]);
  }

  std::string firstText(const std::string& sql, const std::string& param) {
    auto result = db().query(sql, {param});
    EXPECT_TRUE(result.ok() && !result->rows.empty()) << sql;
    return result.ok() && !result->rows.empty() ? result->rows[0].text(0) : "";
  }

  std::string heavy_;
  std::vector<std::string> light_;
  std::vector<std::string> tracks_;
  std::vector<std::string> albums_;
  std::string artist_;
};

// The session's handler counters so far, on the pool's one connection: rows read one after
// the other (a table scan reads every row so), reads of an index from its first entry (a scan
// of a whole index starts so; a look-up by key never does), and rows read along an index
// after a look-up, either way (a range of the index).
struct Counters {
  std::int64_t sequential = 0;
  std::int64_t fromFirst = 0;
  std::int64_t alongIndex = 0;

  Counters operator-(const Counters& other) const {
    return {sequential - other.sequential, fromFirst - other.fromFirst,
            alongIndex - other.alongIndex};
  }
};

Counters counters(store::Database& session) {
  auto status = session.query(
      "SHOW SESSION STATUS WHERE `Variable_name` IN ('Handler_read_rnd_next', "
      "'Handler_read_first', 'Handler_read_next', 'Handler_read_prev')");
  EXPECT_TRUE(status.ok() && status->rows.size() == 4);
  Counters now;
  if (!status.ok()) return now;
  for (const auto& row : status->rows) {
    std::int64_t value = std::stoll(row.text(1));
    if (row.text(0) == "Handler_read_first") {
      now.fromFirst = value;
    } else if (row.text(0) == "Handler_read_rnd_next") {
      now.sequential = value;
    } else {
      now.alongIndex += value;
    }
  }
  return now;
}

TEST_F(SteadyPlansTest, NoReadScansATableWhenItRunsAfterAnyOther) {
  // One connection, as a pooled connection serves request after request.
  auto options = database().options();
  options.maxOpen = 1;
  options.maxIdle = 1;
  auto single = store::Database::open(options);
  ASSERT_TRUE(single.ok()) << single.error().message;
  store::Database& session = **single;

  const std::string& user = heavy_;
  const std::string& track = tracks_[0];
  // The first hour of the listens: 1,200 of the heavy listener's 2,000.
  const Period hour{parseInstant("2024-01-01T00:00:00Z"), parseInstant("2024-01-01T01:00:00Z")};
  // This week, month and year of the listens, read from the period counts (kept in UTC, the
  // accounts' zone).
  const store::TimePoint listening = *parseInstant("2024-01-01T12:00:00Z");
  const Period week = *parsePeriod("range=week", *findZone("Etc/UTC"), listening);
  const Period month = *parsePeriod("range=month", *findZone("Etc/UTC"), listening);
  const Period year = *parsePeriod("range=year", *findZone("Etc/UTC"), listening);
  struct Read {
    const char* name;
    std::function<bool()> run;
  };
  const Read reads[] = {
      {"history", [&] { return getScrobblesForUser(session, user, 100, 1).ok(); }},
      {"profile",
       [&] {
         auto account = accounts::getUserByUsername(session, "heavy");
         return account.ok() && getProfileForUser(session, *account).ok();
       }},
      {"light history", [&] { return getScrobblesForUser(session, light_[0], 100, 1).ok(); }},
      {"top artists", [&] { return getTopArtists(session, user).ok(); }},
      {"top tracks", [&] { return getTopTracks(session, user).ok(); }},
      {"listeners", [&] { return getTopUsersForTrackUUID(session, track, 10, 1).ok(); }},
      {"artist", [&] { return catalogue::getArtistByUUID(session, artist_).ok(); }},
      {"album", [&] { return catalogue::getAlbumByUUID(session, albums_[1]).ok(); }},
      {"track",
       [&] {
         auto found = catalogue::getTrackByUUID(session, track);
         return found.ok() && found->loadExtraTrackInfo(session).ok();
       }},
      {"history page",
       [&] {
         auto first = getScrobblePage(session, user, 50, std::nullopt, 1);
         return first.ok() && first->Next &&
                getScrobblePage(session, user, 50, first->Next, 1).ok();
       }},
      {"history before a time",
       [&] {
         return getScrobblePage(session, user, 50, std::string("2024-01-01T01:00:00Z"), 1).ok();
       }},
      {"top albums",
       [&] { return getChartBetween(session, ChartKind::kAlbums, user, {}, 14).ok(); }},
      {"top artists in a period",
       [&] { return getChartBetween(session, ChartKind::kArtists, user, hour, 14).ok(); }},
      {"top tracks in a period",
       [&] { return getChartBetween(session, ChartKind::kTracks, user, hour, 14).ok(); }},
      {"top albums in a period",
       [&] { return getChartBetween(session, ChartKind::kAlbums, user, hour, 14).ok(); }},
      {"top artists this week",
       [&] {
         auto chart = getChartBetween(session, ChartKind::kArtists, user, week, 14, "Etc/UTC");
         return chart.ok() && !chart->empty();
       }},
      {"top tracks this month",
       [&] {
         auto chart = getChartBetween(session, ChartKind::kTracks, user, month, 14, "Etc/UTC");
         return chart.ok() && !chart->empty();
       }},
      {"top albums this year",
       [&] {
         auto chart = getChartBetween(session, ChartKind::kAlbums, user, year, 14, "Etc/UTC");
         return chart.ok() && !chart->empty();
       }},
      {"activity",
       [&] {
         auto buckets = bucketBounds(hour, BucketSize::kDay, *findZone("Europe/Berlin"));
         return buckets.ok() && countListensPerBucket(session, user, *buckets).ok();
       }},
  };

  // What reading the counters itself costs, so that only the read in between is counted.
  Counters before = counters(session);
  const Counters overhead = counters(session) - before;

  std::map<std::string, std::int64_t> worst;
  for (int round = 0; round < 3; ++round) {
    for (const auto& previous : reads) {
      for (const auto& read : reads) {
        ASSERT_TRUE(previous.run()) << previous.name;
        Counters start = counters(session);
        ASSERT_TRUE(read.run()) << read.name;
        Counters used = counters(session) - start - overhead;
        EXPECT_LT(used.sequential, kSequentialReadsWithoutScan)
            << read.name << " after " << previous.name << " (round " << round + 1 << ")";
        EXPECT_EQ(used.fromFirst, 0)
            << read.name << " after " << previous.name << " (round " << round + 1 << ")";
        worst[read.name] = std::max(worst[read.name], used.sequential);
      }
    }
  }
  for (const auto& [name, rows] : worst) {
    std::cout << "  " << name << ": at most " << rows << " rows read in sequence\n";
  }
}

// ListenBrainz's page of a user's listens reads the listens it answers from the user's index,
// newest or oldest first, and stops: never the user's whole history to sort it, however
// long that history is beside the catalogue.
TEST_F(SteadyPlansTest, ListenBrainzListensReadOnlyThePageTheyAnswer) {
  auto options = database().options();
  options.maxOpen = 1;
  options.maxIdle = 1;
  auto single = store::Database::open(options);
  ASSERT_TRUE(single.ok()) << single.error().message;
  auto cache = store::Cache::connect(testing::testCacheOptions());
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  http::IPRateLimiter limiter(0, 1);
  protocols::ListenBrainzServices services{**single, **cache, limiter};

  // The heavy listener's 2,000 listens run from 2024-01-01T00:01Z, twenty a minute.
  struct Case {
    const char* query;
    const char* firstListenedAt;
    size_t count;
  };
  const Case cases[] = {
      {"", "1704073200", 25},
      {"count=100", "1704073200", 100},
      {"max_ts=1704070200", "1704070140", 25},
      {"min_ts=1704067500&max_ts=1704070200", "1704070140", 25},
      {"min_ts=1704067500", "1704067620", 25},
  };
  for (const auto& item : cases) {
    http::Request request;
    request.method = "GET";
    request.pathVariables = {{"user", "heavy"}};
    request.rawQuery = item.query;
    for (int round = 0; round < 2; ++round) {
      Counters start = counters(**single);
      http::Response response = protocols::userListens(services, request);
      Counters used = counters(**single) - start;
      ASSERT_EQ(response.status, 200) << item.query << ": " << response.body;
      EXPECT_NE(response.body.find("\"count\":" + std::to_string(item.count)), std::string::npos)
          << item.query << ": " << response.body.substr(0, 200);
      EXPECT_NE(response.body.find(std::string("\"listened_at\":") + item.firstListenedAt),
                std::string::npos)
          << item.query << ": " << response.body.substr(0, 400);
      EXPECT_LT(used.alongIndex + used.sequential, kSequentialReadsWithoutScan)
          << item.query << " (round " << round + 1 << ")";
      EXPECT_EQ(used.fromFirst, 0) << item.query << " (round " << round + 1 << ")";
    }
  }
}

}  // namespace
}  // namespace tunelark::reads
