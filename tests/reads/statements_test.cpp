// The read statements against the server itself: every per-user (and per-track) statement is
// served by an index, and every statement runs with ONLY_FULL_GROUP_BY on and off.
#include "reads/read_statements.h"

#include "reads/page_statements.h"

#include <gtest/gtest.h>

#include <iostream>

#include <boost/json/serialize.hpp>

#include "reads/charts.h"
#include "reads/history.h"
#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

// The fixture gives each of the three users the same listens, so the expected numbers in the tests
// can be worked out from the two loops in SetUp.
class StatementsTest : public ReadsTest {
 protected:
  // Three listeners of twenty tracks, 1,200 listens: enough rows that a full scan is not the
  // optimizer's cheapest plan for a table this small.
  void SetUp() override {
    std::string album = addAlbum("Album");
    std::string second = addAlbum("Second");
    // Every track has an artist of its own and is on "Album"; tracks 0, 5, 10 and 15 are on
    // "Second" too. Those four make a join over albums return each of their listens twice.
    for (int t = 0; t < 20; ++t) {
      tracks.push_back(addTrack("Track " + std::to_string(t),
                                t % 5 == 0 ? std::vector{album, second} : std::vector{album},
                                {addArtist("Artist " + std::to_string(t))}));
    }
    for (int u = 0; u < 3; ++u) {
      users.push_back(addUser("user" + std::to_string(u)));
      // Each user gets 20 x 20 = 400 listens. addScrobbles starts at the same minute for every
      // track, so 20 listens of a user share each time.
      for (int t = 0; t < 20; ++t) addScrobbles(users.back(), tracks[t], 20);
    }
    // Refreshes the statistics the optimizer plans with. Without this, EXPLAIN could judge the
    // tables by their state before the rows were added.
    exec(
        "ANALYZE TABLE `scrobbles`, `tracks`, `artists`, `albums`, `track_album`, "
        "`track_artist`, `users`");
  }

  std::vector<std::string> users;
  std::vector<std::string> tracks;
};

TEST_F(StatementsTest, EveryPerUserStatementUsesAnIndexOnScrobbles) {
  // Each case is a statement with values for its placeholders, in order, and what its plan must
  // look like. The defaults describe a read of the listens without a demand on the order.
  struct Case {
    const char* name;
    const std::string& sql;
    std::vector<store::SqlParam> params;
    bool inIndexOrder = false;  // read newest first from the index, stopping at the limit
    // The table that holds the user's (or track's) rows: the listens, or the counts kept
    // beside them.
    const char* source = "scrobbles";
    const char* orderKey = "scrobbles_user_created_at";  // the key read in order
  } cases[] = {
      {"history", sql::history(), {users[0], std::int64_t{100}, std::int64_t{100}}, true},
      {"total", sql::scrobbleCount(), {users[0]}, false, "user_listen_counts"},
      {"top artists",
       sql::topArtists(),
       {users[0]},
       true,
       "user_artist_plays",
       "user_artist_plays_chart"},
      {"top tracks",
       sql::topTracks(),
       {users[0]},
       true,
       "user_track_plays",
       "user_track_plays_chart"},
      {"listener count", sql::listenerCount(), {tracks[0]}, false, "user_track_plays"},
      {"top listeners",
       sql::topListeners(),
       {tracks[0], std::int64_t{10}},
       false,
       "user_track_plays"},
      {"history page",
       sql::historyBefore(),
       {users[0], "2024-01-01 00:10:00.000000", "2024-01-01 00:10:00.000000",
        store::Blob{std::string(16, '\0')}, std::int64_t{10}, std::int64_t{10}},
       true},
      {"top albums",
       sql::topAlbumsAllTime(),
       {users[0], std::int64_t{14}},
       true,
       "user_album_plays",
       "user_album_plays_chart"},
      {"top artists in a period",
       sql::topArtistsBetween(),
       {users[0], "2024-01-01 00:00:00", "2024-01-01 00:10:00", std::int64_t{14}}},
      {"top tracks in a period",
       sql::topTracksBetween(),
       {users[0], "2024-01-01 00:00:00", "2024-01-01 00:10:00", std::int64_t{14}}},
      {"top albums in a period",
       sql::topAlbumsBetween(),
       {users[0], "2024-01-01 00:00:00", "2024-01-01 00:10:00", std::int64_t{14}}},
      {"activity",
       sql::listensPerSlot(),
       {users[0], std::int64_t{1'900'000}, std::int64_t{1'900'096}},
       false,
       "user_slot_counts"},
  };
  for (const auto& c : cases) {
    // The values are bound as in a real call, because the plan can depend on them.
    auto plan = db().query("EXPLAIN " + c.sql, c.params);
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().message;
    // Columns are found by name because MariaDB and MySQL do not give the same EXPLAIN columns.
    // Both returns must have type size_t for the lambda's type to be deduced, hence size_t{0}. A
    // missing name is recorded as a failure and the test goes on with column 0.
    auto column = [&](std::string_view name) {
      for (size_t i = 0; i < plan->columns.size(); ++i) {
        if (plan->columns[i] == name) return i;
      }
      ADD_FAILURE() << "no EXPLAIN column " << name;
      return size_t{0};
    };
    size_t table = column("table"), type = column("type"), key = column("key"),
           extra = column("Extra");
    // Counts the plan rows that read the case's source table, which is not the listens in every
    // case.
    int scrobbleRows = 0;
    std::cout << "EXPLAIN " << c.name << "\n";
    for (const auto& row : plan->rows) {
      std::cout << "  " << row.text(table) << " type=" << row.text(type) << " key=" << row.text(key)
                << " extra=" << row.text(extra) << "\n";
      // Joined tables are printed but not judged. The comparison is with the name in the plan, so
      // a statement that gave its source an alias would match no row and fail at the count below.
      if (row.text(table) != c.source) continue;
      ++scrobbleRows;
      // ALL is a scan of the whole table.
      EXPECT_NE(row.text(type), "ALL") << c.name;
      EXPECT_NE(row.text(type), "index") << c.name;  // a scan of a whole index
      EXPECT_FALSE(row.text(key).empty()) << c.name;
      // A filesort would mean that the user's rows are all read and sorted before the limit
      // applies, so the cost would grow with the history. Reading the named key in order lets the
      // server stop early.
      if (c.inIndexOrder) {
        EXPECT_EQ(row.text(key), c.orderKey) << c.name;
        EXPECT_EQ(row.text(extra).find("filesort"), std::string::npos) << row.text(extra);
      }
    }
    // With 0 the checks above never ran; with more than 1 the statement reads its source again.
    EXPECT_EQ(scrobbleRows, 1) << c.name;
  }
}

TEST_F(StatementsTest, StatementsRunWithOnlyFullGroupByOnAndOff) {
  // Gives the same four answers from the fixture's own database, whose connections keep the
  // server's default mode. It runs last, after both modes have agreed.
  auto expected = [&]() {
    auto history = getScrobblesForUser(db(), users[1], 100, 1);
    auto artists = getTopArtists(db(), users[1]);
    auto tracks_ = getTopTracks(db(), users[1]);
    auto listeners = getTopUsersForTrackUUID(db(), tracks[0], 10, 1);
    EXPECT_TRUE(history.ok() && artists.ok() && tracks_.ok() && listeners.ok());
    return std::string(boost::json::serialize(toJson(*history))) +
           boost::json::serialize(toJson(*artists)) + boost::json::serialize(toJson(*tracks_)) +
           boost::json::serialize(toJson(*listeners));
  };
  // Filled by the first pass, with the mode on; the pass with the mode off is then compared with
  // it.
  std::string reference;
  // One connection, so that the session's mode applies to every statement.
  auto options = database().options();
  // maxIdle has to be 1 as well: the connection must be kept between calls, since a new one would
  // start with the server's default mode.
  options.maxOpen = 1;
  options.maxIdle = 1;
  auto single = store::Database::open(options);
  ASSERT_TRUE(single.ok()) << single.error().message;
  // A statement that names a column outside its grouping: refused only with the mode on.
  const char* loose =
      "SELECT `artists`.`name` FROM `track_artist` JOIN `artists` ON `artists`.`uuid` = "
      "`track_artist`.`artist` GROUP BY `track_artist`.`track`";
  for (bool strict : {true, false}) {
    std::string mode = strict ? "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES" : "STRICT_TRANS_TABLES";
    ASSERT_TRUE((*single)->query("SET SESSION sql_mode = ?", {mode}).ok());
    // The mode is read back to show that the setting took effect on this connection.
    auto current = (*single)->query("SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current->rows[0].text(0).find("ONLY_FULL_GROUP_BY") != std::string::npos, strict);
    // Selects the artist's name while grouping by track. It must fail with the mode on and pass
    // with it off, which proves that the mode really governs the statements that follow.
    EXPECT_EQ((*single)->query(loose).ok(), !strict) << mode;

    store::Database& session = **single;
    auto history = getScrobblesForUser(session, users[1], 100, 1);
    auto artists = getTopArtists(session, users[1]);
    auto topTracks = getTopTracks(session, users[1]);
    auto listeners = getTopUsersForTrackUUID(session, tracks[0], 10, 1);
    ASSERT_TRUE(history.ok()) << mode;
    ASSERT_TRUE(artists.ok()) << mode;
    ASSERT_TRUE(topTracks.ok()) << mode;
    ASSERT_TRUE(listeners.ok()) << mode;
    // The page is full, as the user has 400 listens and 100 were asked for.
    EXPECT_EQ(history->Items.size(), 100u);
    // The chart stops at 14 of the 20 artists.
    EXPECT_EQ(artists->Artists.size(), 14u);
    // The four tracks on two albums have 20 x 2 = 40 plays and the other sixteen have 20, so the
    // leaders of the chart are tied at 40.
    EXPECT_EQ(topTracks->Tracks.at(1).Plays, 40);  // 20 listens on two albums
    EXPECT_EQ(listeners->Meta.Total, 3);
    // Comparing the whole text also catches a different order among ties, which the counts above
    // would miss.
    std::string answers = std::string(boost::json::serialize(toJson(*history))) +
                          boost::json::serialize(toJson(*artists)) +
                          boost::json::serialize(toJson(*topTracks)) +
                          boost::json::serialize(toJson(*listeners));
    if (reference.empty()) reference = answers;
    EXPECT_EQ(answers, reference) << mode;
  }
  EXPECT_EQ(expected(), reference);
}

// The activity's one statement reads each of the three counts by ranges of the user's key,
// also with every range list padded with empty ranges.
TEST_F(StatementsTest, ActivityReadsEachCountByRangesOfTheUsersKey) {
  // Values must follow the order of the placeholders: the user and one range of days, then for
  // hours and for slots the user again and kUnitRanges pairs of bounds. The starting points are
  // one day in finer units: 19,700 x 24 = 472,800 and 19,700 x 96 = 1,891,200.
  std::vector<store::SqlParam> params = {users[0], std::int64_t{19'700}, std::int64_t{19'800}};
  for (std::int64_t first : {std::int64_t{472'800}, std::int64_t{1'891'200}}) {
    params.emplace_back(users[0]);
    for (size_t i = 0; i < sql::kUnitRanges; ++i) {
      // Three real ranges of 24 units, 200 apart: for hours the second is 473,000 to 473,024. The
      // rest are 0 to 0 and match nothing, but they must be bound because the statement has a
      // fixed number of placeholders.
      params.emplace_back(i < 3 ? first + std::int64_t(i) * 200 : std::int64_t{0});
      params.emplace_back(i < 3 ? first + std::int64_t(i) * 200 + 24 : std::int64_t{0});
    }
  }
  auto plan = db().query("EXPLAIN " + sql::listensPerUnit(), params);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  size_t table = 0, type = 0, key = 0;
  for (size_t i = 0; i < plan->columns.size(); ++i) {
    if (plan->columns[i] == "table") table = i;
    if (plan->columns[i] == "type") type = i;
    if (plan->columns[i] == "key") key = i;
  }
  std::string reads;
  for (const auto& row : plan->rows) {
    // Keeps only the count tables, leaving out rows the plan may have for derived tables or
    // unions.
    if (row.text(table).starts_with("user_")) {
      reads += row.text(table) + " " + row.text(type) + " " + row.text(key) + "\n";
    }
  }
  // The exact text fixes that each table is read once and by ranges. A type of ref would mean a
  // lookup by the user alone, which reads all of that user's counts.
  EXPECT_EQ(reads,
            "user_day_counts range PRIMARY\n"
            "user_hour_counts range PRIMARY\n"
            "user_slot_counts range PRIMARY\n");
}

}  // namespace
}  // namespace tunelark::reads
