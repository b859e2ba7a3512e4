// The charts of this week, month and year read from the period counts answer exactly what
// counting the listens answers, in zones with odd offsets and changes of offset, and the
// counts always equal a recount: rebuilt, kept by the trigger, uncounted by removals, rebuilt
// when the zone changes, and filled for the listens stored before they existed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "accounts/users.h"
#include "http/json.h"
#include "ingest/scrobbles.h"
#include "period_recount.h"
#include "reads/listen_deletion.h"
#include "reads/page_statements.h"
#include "reads/period_charts.h"
#include "reads/period_counts.h"
#include "reads/zone_offsets.h"
#include "reads_fixture.h"
#include "store/lease_fence.h"
#include "store/migrations.h"
#include "store/transaction_retry.h"

namespace tunelark::reads {
namespace {

std::string chartText(const Result<std::map<int, TopArtist>>& chart) {
  if (!chart) return chart.error().message;
  std::string text;
  for (const auto& [rank, entry] : chart.value()) {
    text += std::to_string(rank) + " " + entry.Name + " " + entry.UUID + " " + entry.Img + " " +
            std::to_string(entry.Plays) + "\n";
  }
  return text;
}

// The database's time in these tests, which decides the window of kept periods: a fixed
// instant (Monday 2027-01-04 09:00 UTC, a week begun in the old year) unless a case sets its
// own, so that no test depends on the day it runs.
constexpr WallTime kMondayAfterNewYear{std::chrono::seconds(1'799'053'200)};
std::atomic<WallTime> databaseTime{kMondayAfterNewYear};

class PeriodCountsTest : public ReadsTest {
 protected:
  PeriodCountsTest() : ReadsTest([] { return databaseTime.load(); }) {
    databaseTime = kMondayAfterNewYear;
  }

  void SetUp() override {
    std::vector<std::string> artists, albums;
    for (const char* name : {"A", "B", "C", "D"}) artists.push_back(addArtist(name));
    for (const char* name : {"X", "Y", "Z"}) albums.push_back(addAlbum(name));
    tracks_ = {
        addTrack("one", {albums[0]}, {artists[0]}),
        addTrack("two", {albums[0], albums[1]}, {artists[0], artists[1]}),
        addTrack("three", {albums[1]}, {artists[1]}),
        addTrack("four", {}, {artists[2]}),
        addTrack("five", {albums[2]}, {}),
        addTrack("six", {albums[2], albums[0]}, {artists[3], artists[2]}),
    };
  }

  void setZone(const std::string& user, const std::string& zone) {
    exec("UPDATE `users` SET `timezone` = ? WHERE `uuid` = UUID_TO_BIN(?, true)", {zone, user});
    Status rebuilt = rebuildPeriodCounts(db(), user);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  }

  store::TimePoint databaseNow() { return databaseTime.load(); }

  // Removes every listen and count, so that the next case, at a time of its own, is compared
  // on its own.
  void forgetListens() {
    for (const char* table : {"user_period_artist_counts", "user_period_track_counts",
                              "user_period_album_counts", "scrobbles"}) {
      exec(std::string("DELETE FROM `") + table + "`");
    }
  }

  std::vector<std::string> tracks_;
};

// Listens on both sides of every edge of the week, month and year holding `now`, and a spread
// before and after, half stored before the counts are built and half after; some removed.
// The periods of a past `now` are out of the window of kept periods: nothing is counted for
// them, and the charts count the listens; those of the database's now (`current`) are
// counted.
TEST_F(PeriodCountsTest, CountedChartsAnswerAsCountingTheListens) {
  struct Case {
    const char* zone;
    const char* now;
    bool current;
  } cases[] = {
      {"Europe/Berlin", "2024-03-31T12:00:00Z", false},        // summer time begins that Sunday
      {"America/New_York", "2024-11-03T12:00:00Z", false},     // and ends
      {"Asia/Kolkata", "2024-12-31T20:00:00Z", false},         // already 2025 there
      {"Asia/Kathmandu", "2025-01-05T18:00:00Z", false},       // Sunday 23:45 local
      {"Australia/Lord_Howe", "2024-04-07T12:00:00Z", false},  // half-hour change
      {"Pacific/Apia", "2011-12-31T12:00:00Z", false},         // 30 December 2011 skipped
      {"Europe/Berlin", "2024-06-09T21:30:00Z", false},        // Sunday 23:30 local
      {"Etc/UTC", "2023-12-31T23:59:59Z", false},
      {"Europe/Berlin", "2025-03-30T01:30:00Z", true},     // the night of the change
      {"Asia/Kathmandu", "2027-01-04T09:00:00Z", true},    // the week began in 2026
      {"Pacific/Apia", "2024-02-29T10:00:00Z", true},      // already 1 March there
      {"America/New_York", "2026-12-31T23:59:59Z", true},  // still the old year there
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now);
    std::string user = addUser("user" + std::to_string(n++));
    const bool current = c.current;
    store::TimePoint now = *parseInstant(c.now);
    if (current) databaseTime = now;
    const ZoneHandle* zone = findZone(c.zone);
    ASSERT_NE(zone, nullptr);
    std::vector<store::TimePoint> times;
    for (const char* range : {"range=week", "range=month", "range=year"}) {
      auto period = parsePeriod(range, *zone, now);
      ASSERT_TRUE(period.ok());
      for (auto edge : {*period->from, *period->to}) {
        for (auto step : {-3600'000'000LL, -1LL, 0LL, 1LL, 1800'000'000LL}) {
          times.push_back(edge + std::chrono::microseconds(step));
        }
      }
    }
    for (int i = 0; i < 240; ++i) times.push_back(now + std::chrono::minutes(97 * (i - 180)));
    for (int i = 0; i < 60; ++i) times.push_back(now - std::chrono::hours(24 * 6 * i + 13));
    std::vector<std::string> listens;
    for (size_t i = 0; i < times.size(); ++i) {
      if (i == times.size() / 2) setZone(user, c.zone);
      listens.push_back(addScrobble(user, tracks_[(i * 7 + i / 3) % tracks_.size()],
                                    store::formatSqlTime(times[i])));
    }
    for (size_t i = 0; i < listens.size(); i += 11) {
      auto deleted = deleteScrobble(db(), user, listens[i]);
      ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
    }
    expectPeriodCountsEqualARecount(db(), "");

    for (const char* range : {"range=week", "range=month", "range=year"}) {
      auto period = parsePeriod(range, *zone, now);
      for (ChartKind kind : {ChartKind::kArtists, ChartKind::kTracks, ChartKind::kAlbums}) {
        for (std::int64_t limit : {1, 2, 3, 14, 1000}) {
          SCOPED_TRACE(std::string(range) + " kind " + std::to_string(static_cast<int>(kind)) +
                       " limit " + std::to_string(limit));
          std::string counted =
              chartText(getChartBetween(db(), kind, user, *period, limit, c.zone));
          EXPECT_EQ(counted, chartText(getChartBetween(db(), kind, user, *period, limit)));
          EXPECT_NE(counted, "");
        }
        // The counted statement itself answers, so the comparison above is not of the scan
        // with itself.
        const std::string& statement = kind == ChartKind::kArtists  ? sql::topArtistsInPeriod()
                                       : kind == ChartKind::kTracks ? sql::topTracksInPeriod()
                                                                    : sql::topAlbumsInPeriod();
        auto rows = db().query(statement, {user, std::string(c.zone), std::string(range).substr(6),
                                           period->calendar->start, std::int64_t{1000}});
        ASSERT_TRUE(rows.ok()) << rows.error().message;
        EXPECT_EQ(rows->rows.empty(), !current);
      }
    }
    forgetListens();
  }
}

TEST_F(PeriodCountsTest, CountsEqualARecountWhileListensArriveAndTheZoneChanges) {
  std::string alice = addUser("alice"), bob = addUser("bob");
  setZone(bob, "Asia/Kathmandu");
  for (int i = 0; i < 6; ++i) addScrobbles(alice, tracks_[i], 20);
  std::atomic<int> failures{0};
  const store::TimePoint start = databaseNow() - std::chrono::hours(24 * 300);
  auto ingest = [&](const std::string& user, const std::string& track, int second) {
    auto outcome = store::withTransactionRetry(db(), [&](store::Transaction& tx) {
      return ingest::insertScrobble(
          tx, user, track, "jellyfin",
          // From 300 days ago, 16 hours apart: periods out of the window and in it.
          start + std::chrono::seconds(second * 977 * 60), std::nullopt);
    });
    if (!outcome.ok()) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) ingest(t % 2 ? alice : bob, tracks_[(t + i) % 6], t * 100 + i);
    });
  }
  threads.emplace_back([&] {
    for (const char* zone : {"Australia/Lord_Howe", "America/New_York", "Asia/Kolkata"}) {
      auto changed =
          db().query("UPDATE `users` SET `timezone` = ? WHERE `uuid` = UUID_TO_BIN(?, true)",
                     {std::string(zone), alice});
      if (!changed.ok() || !rebuildPeriodCounts(db(), alice).ok()) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keptPeriodCounts(db()).empty(), false);
  expectPeriodCountsEqualARecount(db(), "after ingests beside zone changes");

  // Removals of both users, a rollback and a repeated transaction.
  auto some = db().query(
      "SELECT BIN_TO_UUID(`uuid`, true), BIN_TO_UUID(`user`, true) FROM "
      "`scrobbles` ORDER BY `uuid` LIMIT 40");
  ASSERT_TRUE(some.ok());
  for (const auto& row : some->rows) {
    auto deleted = deleteScrobble(db(), row.text(1), row.text(0));
    ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
  }
  auto rolledBack = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto stored =
        ingest::insertScrobble(tx, alice, tracks_[1], "jellyfin", databaseNow(), std::nullopt);
    if (!stored.ok()) return stored;
    return Error{"refused after the insert"};
  });
  EXPECT_FALSE(rolledBack.ok());
  int attempts = 0;
  auto repeated = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto stored =
        ingest::insertScrobble(tx, bob, tracks_[5], "jellyfin", databaseNow(), std::nullopt);
    if (!stored.ok()) return stored;
    if (++attempts == 1) return store::databaseError("deadlock", store::kErrorDeadlock);
    return {};
  });
  EXPECT_TRUE(repeated.ok());
  expectPeriodCountsEqualARecount(db(), "after removals, a rollback and a repeat");

  // A zone whose rules the host's database changed: its rows are replaced and its users
  // counted again.
  exec(
      "UPDATE `zone_offsets` SET `offset_seconds` = `offset_seconds` + 60 WHERE `zone` = "
      "'Asia/Kathmandu'");
  auto refreshed = refreshPeriodCounts(db());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
  EXPECT_EQ(*refreshed, 1);
  expectPeriodCountsEqualARecount(db(), "after the zone's offsets were replaced");
  // An unknown stored zone leaves the user's counts unmarked and the charts counting.
  exec("UPDATE `users` SET `timezone` = 'Mars/Olympus' WHERE `uuid` = UUID_TO_BIN(?, true)", {bob});
  EXPECT_TRUE(rebuildPeriodCounts(db(), bob).ok());
  expectPeriodCountsEqualARecount(db(), "with an unknown zone");

  auto all =
      db().query("SELECT BIN_TO_UUID(`uuid`, true), BIN_TO_UUID(`user`, true) FROM `scrobbles`");
  ASSERT_TRUE(all.ok());
  for (const auto& row : all->rows) {
    auto deleted = deleteScrobble(db(), row.text(1), row.text(0));
    ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
  }
  EXPECT_EQ(keptPeriodCounts(db()), "");
  EXPECT_EQ(recountedPeriodCounts(db()), "");
}

// A listen is counted in a period only while the period can still be read: its local end is
// after two days before the database's now. At each of a table of dates, in zones far from
// UTC on both sides, listens on either side of every edge of the local week, month and year
// that hold that bound and that hold now, so that one side's period ended before the bound
// and the other's not; for one user counted by the trigger, for another by a rebuild.
TEST_F(PeriodCountsTest, OnlyPeriodsInTheWindowAreCounted) {
  const char* const dates[] = {
      "2027-01-04T09:00:00Z",  // the Monday after New Year: this week began in the old year
      "2026-12-31T23:59:59Z",  // New Year's Eve, a second before midnight
      "2024-03-01T00:00:30Z",  // 1 March of a leap year
      "2025-03-01T00:00:30Z",  // and of a common year
      "2025-06-02T00:00:00Z",  // the first second of a week
      "2025-06-08T23:59:59Z",  // and its last
      "2025-03-30T01:00:00Z",  // the night Berlin moves to summer time
      "2025-10-26T01:00:00Z",  // and back
  };
  const char* const zones[] = {"Etc/UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago",
                               "Asia/Kathmandu", "Europe/Berlin"};
  int n = 0;
  for (const char* date : dates) {
    const store::TimePoint now = *parseInstant(date);
    databaseTime = now;
    const store::TimePoint bound = now - std::chrono::hours(48);
    for (const char* zoneName : zones) {
      const ZoneHandle* zone = findZone(zoneName);
      ASSERT_NE(zone, nullptr) << zoneName;
      std::vector<store::TimePoint> times;
      for (store::TimePoint at : {bound, now}) {
        for (const char* range : {"range=week", "range=month", "range=year"}) {
          auto period = parsePeriod(range, *zone, at);
          ASSERT_TRUE(period.ok());
          for (auto step : {-3600'000'000LL, -1LL, 0LL, 1LL}) {
            times.push_back(*period->from + std::chrono::microseconds(step));
          }
        }
      }
      times.push_back(now);
      times.push_back(now - std::chrono::hours(24 * 400));
      for (bool rebuilt : {false, true}) {
        SCOPED_TRACE(std::string(date) + " " + zoneName +
                     (rebuilt ? " rebuilt" : " by the trigger"));
        std::string user = addUser("window" + std::to_string(n++));
        if (rebuilt) {
          exec("UPDATE `users` SET `period_counts_zone` = NULL WHERE `uuid` = UUID_TO_BIN(?, true)",
               {user});
        } else {
          setZone(user, zoneName);
        }
        for (size_t i = 0; i < times.size(); ++i) {
          addScrobble(user, tracks_[i % tracks_.size()], store::formatSqlTime(times[i]));
        }
        if (rebuilt) setZone(user, zoneName);
      }
      // The counts of the periods in the window equal a recount, and no row is kept of a
      // period that had ended before it.
      EXPECT_NE(keptPeriodCounts(db(), periodWindowBound(db())), "") << date << " " << zoneName;
      expectPeriodCountsEqualARecount(db(), std::string("at ") + date + " in " + zoneName);
      for (const char* table :
           {"user_period_artist_counts", "user_period_track_counts", "user_period_album_counts"}) {
        auto ended = db().query(
            std::string("SELECT COUNT(*) FROM `") + table +
            "` WHERE CASE `period` WHEN 'week' THEN `period_start` + INTERVAL 7 DAY WHEN 'month' "
            "THEN `period_start` + INTERVAL 1 MONTH ELSE `period_start` + INTERVAL 1 YEAR END <= "
            "UTC_TIMESTAMP() - INTERVAL 2 DAY");
        ASSERT_TRUE(ended.ok()) << ended.error().message;
        EXPECT_EQ(ended->rows[0].text(0), "0") << table << " at " << date << " in " << zoneName;
      }
      forgetListens();
    }
  }
}

// Rows of periods that ended before the window stay until pruned; the removal of a listen of
// such a period touches none of them and succeeds. The prune removes exactly the rows of the
// periods that ended more than two days before the window, in batches, beside ingests, and
// the counts of the periods in the window still equal a recount.
TEST_F(PeriodCountsTest, PruneRemovesExactlyThePeriodsPastTheWindow) {
  std::string alice = addUser("alice"), bob = addUser("bob"), carol = addUser("carol");
  setZone(bob, "Asia/Kathmandu");
  // Carol's rows are not read (her mark is not her zone), whatever they hold: {period,
  // start, pruned}, D being the day of the window's bound.
  exec("UPDATE `users` SET `period_counts_zone` = NULL WHERE `uuid` = UUID_TO_BIN(?, true)",
       {carol});
  const std::string d = "DATE(UTC_TIMESTAMP() - INTERVAL 2 DAY)";
  struct Case {
    const char* period;
    std::string start;
    bool pruned;
  } cases[] = {
      {"week", d + " - INTERVAL 12 DAY", true},
      {"week", d + " - INTERVAL 10 DAY", true},
      {"week", d + " - INTERVAL 8 DAY", false},  // ended a day before the window
      {"week", d + " - INTERVAL 6 DAY", false},  // in the window
      {"month", d + " - INTERVAL 1 MONTH - INTERVAL 5 DAY", true},
      {"month", d + " - INTERVAL 1 MONTH + INTERVAL 1 DAY", false},
      {"year", d + " - INTERVAL 1 YEAR - INTERVAL 5 DAY", true},
      {"year", d + " - INTERVAL 1 YEAR + INTERVAL 1 DAY", false},
      {"week", "'2001-06-11'", true},
      {"year", "'2001-01-01'", true},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    exec(std::string("INSERT INTO `user_period_artist_counts` (`user`, `period`, `period_start`, "
                     "`artist`, `plays`) VALUES (UUID_TO_BIN(?, true), '") +
             c.period + "', " + c.start + ", UNHEX(MD5('stale')), 7)",
         {carol});
    auto start = db().query("SELECT CAST(" + c.start + " AS CHAR)");
    ASSERT_TRUE(start.ok());
    if (!c.pruned) kept.push_back(std::string(c.period) + " " + start->rows[0].text(0));
  }
  std::sort(kept.begin(), kept.end());
  // Alice's rows of the periods of a listen of 2001, as they were while it was counted, and
  // more of them than one statement deletes.
  const std::string old = addScrobble(alice, tracks_[1], "2001-06-15 12:00:00");
  exec(
      "INSERT INTO `user_period_artist_counts` (`user`, `period`, `period_start`, `artist`, "
      "`plays`) SELECT UUID_TO_BIN(?, true), `p`.`period`, `p`.`start`, `artist`, 7 FROM "
      "`track_artist` JOIN (SELECT 'week' AS `period`, DATE('2001-06-11') AS `start` UNION ALL "
      "SELECT 'month', '2001-06-01' UNION ALL SELECT 'year', '2001-01-01') AS `p` "
      "WHERE `track` = UUID_TO_BIN(?, true)",
      {alice, tracks_[1]});
  exec(
      "SET STATEMENT max_recursive_iterations = 20000 FOR "
      "INSERT INTO `user_period_album_counts` (`user`, `period`, `period_start`, `album`, `plays`) "
      "WITH RECURSIVE `n` (`i`) AS (SELECT 1 UNION ALL SELECT `i` + 1 FROM `n` WHERE `i` < 12001) "
      "SELECT UUID_TO_BIN(?, true), 'week', '2001-06-11', UNHEX(MD5(`i`)), 1 FROM `n`",
      {alice});
  auto rowsOf = [&](const std::string& user) {
    auto rows = db().query(
        "SELECT `period`, CAST(`period_start` AS CHAR), `plays` FROM `user_period_artist_counts` "
        "WHERE `user` = UUID_TO_BIN(?, true) AND `period_start` < '2002-01-01' OR `artist` = "
        "UNHEX(MD5('stale')) AND `user` = UUID_TO_BIN(?, true)",
        {user, user});
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> lines;
    if (rows.ok()) {
      for (const auto& row : rows->rows) lines.push_back(row.text(0) + " " + row.text(1));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto aliceBefore = rowsOf(alice);
  ASSERT_EQ(aliceBefore.size(), 6u);  // two artists, three periods
  auto plays = [&] {
    auto sum = db().query(
        "SELECT SUM(`plays`) FROM `user_period_artist_counts` WHERE `user` = UUID_TO_BIN(?, true)",
        {alice});
    return sum.ok() ? sum->rows[0].text(0) : "";
  };
  const std::string playsBefore = plays();

  // The removal of a listen of periods out of the window changes no row.
  auto deleted = deleteScrobble(db(), alice, old);
  ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
  EXPECT_EQ(plays(), playsBefore);

  std::atomic<int> failures{0};
  const store::TimePoint start = databaseNow() - std::chrono::hours(24 * 40);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto outcome = store::withTransactionRetry(db(), [&](store::Transaction& tx) {
          return ingest::insertScrobble(tx, t % 2 ? alice : bob, tracks_[(t + i) % 6], "jellyfin",
                                        start + std::chrono::hours(12 * (t * 20 + i)),
                                        std::nullopt);
        });
        if (!outcome.ok()) ++failures;
      }
    });
  }
  auto pruned = prunePeriodCounts(db());
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(pruned.ok()) << pruned.error().message;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(*pruned, 12001u + 6u + 6u);
  EXPECT_EQ(rowsOf(carol), kept);
  EXPECT_EQ(rowsOf(alice), std::vector<std::string>{});
  auto left = db().query(
      "SELECT COUNT(*) FROM `user_period_album_counts` WHERE `period_start` < '2002-01-01'");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->rows[0].text(0), "0");
  // Removing a listen of pruned periods is as harmless.
  const std::string older = addScrobble(bob, tracks_[5], "2001-06-12 08:00:00");
  auto removed = deleteScrobble(db(), bob, older);
  ASSERT_TRUE(removed.ok() && *removed == Deletion::kDeleted);
  // A second run finds nothing left to prune.
  auto again = prunePeriodCounts(db());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(rowsOf(carol), kept);
  EXPECT_NE(keptPeriodCounts(db()), "");
  expectPeriodCountsEqualARecount(db(), "after the prune beside ingests");
}

// A change of zone rebuilds nothing on the way: the counts are unmarked by the same update,
// the charts then answer what counting the listens answers (the counted statement finds
// nothing), and the background rebuild marks them and the counted answer is the same.
TEST_F(PeriodCountsTest, ZoneChangeAnswersAtOnceAndTheRebuildFollows) {
  const std::string alice = addUser("alice");
  const store::TimePoint now = databaseNow();
  for (int i = 0; i < 90; ++i) {
    addScrobble(alice, tracks_[(i * 5 + i / 4) % tracks_.size()],
                store::formatSqlTime(now - std::chrono::hours(7 * i)));
  }
  auto user = accounts::getUserByUUID(db(), alice);
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(
      user->updateUser(db(), accounts::UserField::kTimezone, "Asia/Kathmandu", std::nullopt).ok());
  const ZoneHandle* zone = findZone("Asia/Kathmandu");
  ASSERT_NE(zone, nullptr);
  auto charts = [&](bool counted) {
    for (const char* range : {"range=week", "range=month", "range=year"}) {
      auto period = parsePeriod(range, *zone, now);
      ASSERT_TRUE(period.ok());
      for (ChartKind kind : {ChartKind::kArtists, ChartKind::kTracks, ChartKind::kAlbums}) {
        SCOPED_TRACE(std::string(range) + (counted ? " rebuilt" : " before the rebuild"));
        std::string answer =
            chartText(getChartBetween(db(), kind, alice, *period, 1000, "Asia/Kathmandu"));
        EXPECT_EQ(answer, chartText(getChartBetween(db(), kind, alice, *period, 1000)));
        EXPECT_NE(answer, "");
        const std::string& statement = kind == ChartKind::kArtists  ? sql::topArtistsInPeriod()
                                       : kind == ChartKind::kTracks ? sql::topTracksInPeriod()
                                                                    : sql::topAlbumsInPeriod();
        auto rows = db().query(statement,
                               {alice, std::string("Asia/Kathmandu"), std::string(range).substr(6),
                                period->calendar->start, std::int64_t{1000}});
        ASSERT_TRUE(rows.ok()) << rows.error().message;
        EXPECT_EQ(rows->rows.empty(), !counted);
      }
    }
  };
  charts(false);
  addScrobble(alice, tracks_[2], store::formatSqlTime(now - std::chrono::minutes(3)));
  charts(false);
  auto rebuilt = rebuildStalePeriodCounts(db());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ(*rebuilt, 1);
  charts(true);
  expectPeriodCountsEqualARecount(db(), "after the background rebuild");
  auto again = rebuildStalePeriodCounts(db());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

// The background rebuild and prune write under their lease's fence: under a lease that has
// passed to another instance, neither changes a row, of the counts or of the users' marks;
// under the lease they hold, they do their work.
TEST_F(PeriodCountsTest, UnderALeaseThatHasPassedOnTheRebuildAndThePruneChangeNothing) {
  const std::string alice = addUser("alice");
  addScrobble(alice, tracks_[1], store::formatSqlTime(databaseNow() - std::chrono::hours(5)));
  exec("UPDATE `users` SET `timezone` = 'Asia/Kathmandu' WHERE `uuid` = UUID_TO_BIN(?, true)",
       {alice});
  // The zone's offsets in place, so that the rebuild reaches its own transaction.
  ASSERT_TRUE(syncZoneOffsets(db(), "Asia/Kathmandu").ok());
  exec(
      "INSERT INTO `user_period_artist_counts` (`user`, `period`, `period_start`, `artist`, "
      "`plays`) VALUES (UUID_TO_BIN(?, true), 'week', '2001-06-11', UNHEX(MD5('stale')), 7)",
      {alice});
  auto rows = [&] {
    std::string text;
    for (const char* table :
         {"user_period_artist_counts", "user_period_track_counts", "user_period_album_counts"}) {
      auto read = db().query(std::string("SELECT COUNT(*), COALESCE(SUM(`plays`), 0) FROM `") +
                             table + "`");
      text += read.ok() ? read->rows[0].text(0) + "/" + read->rows[0].text(1) + " " : "? ";
    }
    auto mark = db().query("SELECT COALESCE(`period_counts_zone`, 'NULL') FROM `users`");
    return text + (mark.ok() ? mark->rows[0].text(0) : "?");
  };
  const struct Case {
    const char* job;
    std::function<Status(const store::LeaseFence&)> run;
  } cases[] = {
      {"period counts",
       [&](const store::LeaseFence& fence) {
         auto pruned = prunePeriodCounts(db(), {}, fence);
         return pruned ? Status() : Status(pruned.error());
       }},
      {"period rebuilds",
       [&](const store::LeaseFence& fence) {
         auto rebuilt = rebuildStalePeriodCounts(db(), {}, fence);
         return rebuilt ? Status() : Status(rebuilt.error());
       }},
  };
  for (const Case& c : cases) {
    exec("INSERT INTO `job_leases` (`name`, `holder`, `fence`) VALUES (?, 'instance-b', 2)",
         {std::string(c.job)});
    const std::string before = rows();
    store::LeaseFence passed(c.job, "instance-a", 1);
    Status refused = c.run(passed);
    ASSERT_FALSE(refused.ok()) << c.job;
    EXPECT_EQ(refused.error().kind, store::kLeaseLost) << c.job;
    EXPECT_EQ(rows(), before) << c.job;

    store::LeaseFence held(c.job, "instance-b", 2);
    Status done = c.run(held);
    ASSERT_TRUE(done.ok()) << c.job << ": " << done.error().message;
    EXPECT_NE(rows(), before) << c.job;
  }
  expectPeriodCountsEqualARecount(db(), "after the fenced jobs");
}

// The offsets the database holds for a zone are the zone database's, merged where the offset
// stays.
TEST(ZoneOffsetsTest, OffsetsFollowTheZoneDatabase) {
  struct Case {
    const char* zone;
    const char* from;
    int offset;
  } cases[] = {
      {"Europe/Berlin", "2024-03-31 01:00:00", 7200},
      {"Europe/Berlin", "2024-10-27 01:00:00", 3600},
      {"Asia/Kathmandu", "1985-12-31 18:30:00", 20700},
      {"Pacific/Apia", "2011-12-30 10:00:00", 50400},
      {"Australia/Lord_Howe", "2024-04-06 15:00:00", 37800},
  };
  for (const auto& c : cases) {
    auto offsets = zoneOffsetsOf(c.zone);
    ASSERT_FALSE(offsets.empty()) << c.zone;
    EXPECT_EQ(offsets.front().utcFrom, "1000-01-01 00:00:00");
    auto found = std::find_if(offsets.begin(), offsets.end(),
                              [&](const ZoneOffset& o) { return o.utcFrom == c.from; });
    ASSERT_NE(found, offsets.end()) << c.zone << " " << c.from;
    EXPECT_EQ(found->offsetSeconds, c.offset) << c.zone << " " << c.from;
  }
  auto utc = zoneOffsetsOf("Etc/UTC");
  ASSERT_EQ(utc.size(), 1u);
  EXPECT_EQ(utc[0].offsetSeconds, 0);
  EXPECT_TRUE(zoneOffsetsOf("Mars/Olympus").empty());
  EXPECT_TRUE(zoneOffsetsOf("../etc/passwd").empty());
}

// A database that stored listens before the period counts existed: the migration adds them
// empty, the start-up rebuild fills them, and listens after are counted as they come.
TEST(PeriodCountsMigrationTest, ListensStoredBeforeThePeriodCountsAreCounted) {
  testing::TestDatabase test(false);
  store::Database& db = test.db();
  auto folder = std::filesystem::temp_directory_path() / testing::uniqueName("migrations");
  std::filesystem::create_directories(folder);
  for (const auto& entry : std::filesystem::directory_iterator(TUNELARK_SOURCE_DIR "/migrations")) {
    if (std::stol(entry.path().filename().string()) < 9) {
      std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
    }
  }
  store::MigrationReport before = store::applyMigrations(db, folder.string());
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(before.error) << before.error->cause;
  auto exec = [&](const std::string& sql) {
    auto done = db.query(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
  };
  exec(
      "INSERT INTO `users` (`uuid`, `username`, `password`, `token`, `timezone`) VALUES "
      "(UNHEX(MD5('a')), 'a', '', 'ta', 'Europe/Berlin'), (UNHEX(MD5('b')), 'b', '', 'tb', "
      "'Asia/Kolkata'), (UNHEX(MD5('c')), 'c', '', 'tc', 'Etc/UTC')");
  exec("INSERT INTO `artists` (`uuid`, `name`) VALUES (UNHEX(MD5('r')), 'R')");
  exec("INSERT INTO `albums` (`uuid`, `name`) VALUES (UNHEX(MD5('l')), 'L')");
  exec("INSERT INTO `tracks` (`uuid`, `name`) VALUES (UNHEX(MD5('t')), 'T')");
  exec("INSERT INTO `track_artist` (`track`, `artist`) VALUES (UNHEX(MD5('t')), UNHEX(MD5('r')))");
  exec("INSERT INTO `track_album` (`track`, `album`) VALUES (UNHEX(MD5('t')), UNHEX(MD5('l')))");
  // Every 13 hours for the year and a half up to now, over a year end and two changes of
  // summer time: the older periods are out of the window of kept periods.
  exec(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) "
      "WITH RECURSIVE `n` (`i`) AS (SELECT 1 UNION ALL SELECT `i` + 1 FROM `n` WHERE `i` < 999) "
      "SELECT UNHEX(MD5(CONCAT('s', `i`))), UTC_TIMESTAMP() - INTERVAL 13 * (1000 - `i`) "
      "HOUR, UNHEX(MD5(ELT(`i` % 3 + 1, 'a', 'b', 'c'))), UNHEX(MD5('t')), 'navidrome' FROM `n`");

  store::MigrationReport after = store::applyMigrations(db, TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_FALSE(after.error) << after.error->cause;
  EXPECT_EQ(keptPeriodCounts(db), "");
  auto rebuilt = refreshPeriodCounts(db);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ(*rebuilt, 3);
  auto marked = db.query("SELECT COUNT(*) FROM `users` WHERE `period_counts_zone` = `timezone`");
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(marked->rows[0].text(0), "3");
  EXPECT_NE(keptPeriodCounts(db), "");
  expectPeriodCountsEqualARecount(db, "after the migration and the rebuild");
  exec(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) VALUES "
      "(UNHEX(MD5('new')), UTC_TIMESTAMP() - INTERVAL 30 MINUTE, UNHEX(MD5('a')), "
      "UNHEX(MD5('t')), 'x')");
  expectPeriodCountsEqualARecount(db, "after a listen stored since");
  auto again = refreshPeriodCounts(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace tunelark::reads
