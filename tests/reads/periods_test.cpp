// Calendar periods and activity buckets in the listener's zone, and the charts and activity
// that use them, against real MariaDB.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "http/json.h"
#include "reads/activity.h"
#include "reads/charts.h"
#include "reads/period_charts.h"
#include "reads/read_parameters.h"
#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

store::TimePoint at(const char* rfc3339) { return *parseInstant(rfc3339); }

std::string periodText(const Result<Period>& period) {
  if (!period) return period.error().message;
  auto end = [](const std::optional<store::TimePoint>& t) {
    return t ? http::formatTime(*t) : std::string("-");
  };
  return end(period->from) + " " + end(period->to);
}

TEST(PeriodTest, CalendarRangesFollowTheListenersZone) {
  struct Case {
    const char* zone;
    const char* now;
    const char* query;
    const char* period;
  } cases[] = {
      // Sunday 23:30 in New York still belongs to the week that began on Monday.
      {"America/New_York", "2024-03-04T04:30:00Z", "range=week",
       "2024-02-26T05:00:00Z 2024-03-04T05:00:00Z"},
      {"America/New_York", "2024-03-04T05:00:00Z", "range=week",
       "2024-03-04T05:00:00Z 2024-03-11T04:00:00Z"},  // summer time begins on the 10th
      // Berlin changes to summer time on Sunday 31 March 2024: the week is an hour short.
      {"Europe/Berlin", "2024-03-31T12:00:00Z", "range=week",
       "2024-03-24T23:00:00Z 2024-03-31T22:00:00Z"},
      {"Asia/Kolkata", "2024-01-31T20:00:00Z", "range=month",
       "2024-01-31T18:30:00Z 2024-02-29T18:30:00Z"},
      {"Pacific/Auckland", "2024-12-31T12:00:00Z", "range=year",
       "2024-12-31T11:00:00Z 2025-12-31T11:00:00Z"},
      {"", "2024-07-14T10:00:00Z", "range=month", "2024-07-01T00:00:00Z 2024-08-01T00:00:00Z"},
      {"", "2024-07-14T10:00:00Z", "range=all", "- -"},
      {"", "2024-07-14T10:00:00Z", "", "- -"},
      {"", "2024-07-14T10:00:00Z", "from=2024-01-01T00:00:00%2B01:00", "2023-12-31T23:00:00Z -"},
      {"", "2024-07-14T10:00:00Z", "to=2024-01-01T00:00:00Z", "- 2024-01-01T00:00:00Z"},
      {"", "2024-07-14T10:00:00Z", "range=fortnight", "Invalid range"},
      {"", "2024-07-14T10:00:00Z", "range=", "Invalid range"},
      {"", "2024-07-14T10:00:00Z", "range=week&from=2024-01-01T00:00:00Z",
       "Give either range or from and to"},
      {"", "2024-07-14T10:00:00Z", "from=2024-01-01", "Invalid from"},
      {"", "2024-07-14T10:00:00Z", "from=-5", "Invalid from"},
      {"", "2024-07-14T10:00:00Z", "to=9999-01-01T00:00:00Z", "Invalid to"},
      {"", "2024-07-14T10:00:00Z", "from=2024-02-01T00:00:00Z&to=2024-01-01T00:00:00Z",
       "from must be before to"},
      {"", "2024-07-14T10:00:00Z", "from=2024-02-01T00:00:00Z&to=2024-02-01T00:00:00Z",
       "from must be before to"},
  };
  for (const auto& c : cases) {
    const ZoneHandle* zone = findZone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    EXPECT_EQ(periodText(parsePeriod(c.query, *zone, at(c.now))), c.period)
        << c.zone << " " << c.now << " " << c.query;
  }
  EXPECT_EQ(findZone("Mars/Olympus_Mons"), nullptr);
  EXPECT_EQ(findZone("../etc/passwd"), nullptr);
  EXPECT_EQ(findZone("/etc/localtime"), nullptr);
}

std::string bucketText(const Result<Buckets>& buckets) {
  if (!buckets) return buckets.error().message;
  std::string text;
  for (size_t i = 0; i < buckets->dates.size(); ++i) {
    text += buckets->dates[i] + "@" + http::formatTime(buckets->bounds[i]) + " ";
  }
  return text + "end " + http::formatTime(buckets->bounds.back());
}

TEST(PeriodTest, BucketsAreWholeLocalDaysWeeksAndMonths) {
  struct Case {
    const char* zone;
    const char* from;
    const char* to;
    BucketSize size;
    const char* buckets;
  } cases[] = {
      {"Europe/Berlin", "2024-03-30T12:00:00Z", "2024-04-01T00:00:00Z", BucketSize::kDay,
       "2024-03-30@2024-03-29T23:00:00Z 2024-03-31@2024-03-30T23:00:00Z "
       "2024-04-01@2024-03-31T22:00:00Z end 2024-04-01T22:00:00Z"},
      {"America/New_York", "2024-03-04T04:30:00Z", "2024-03-04T04:31:00Z", BucketSize::kWeek,
       "2024-02-26@2024-02-26T05:00:00Z end 2024-03-04T05:00:00Z"},
      {"Asia/Kathmandu", "2024-01-15T00:00:00Z", "2024-03-01T00:00:00Z", BucketSize::kMonth,
       "2024-01-01@2023-12-31T18:15:00Z 2024-02-01@2024-01-31T18:15:00Z "
       "2024-03-01@2024-02-29T18:15:00Z end 2024-03-31T18:15:00Z"},
      {"", "2024-01-01T00:00:00Z", "2026-09-27T00:00:00.000001Z", BucketSize::kDay,
       "Too many buckets"},
  };
  for (const auto& c : cases) {
    Period period{at(c.from), at(c.to)};
    EXPECT_EQ(bucketText(bucketBounds(period, c.size, *findZone(c.zone))), c.buckets)
        << c.zone << " " << c.from;
  }
  // 1,000 days is the most.
  Period most{at("2024-01-01T00:00:00Z"), at("2026-09-27T00:00:00Z")};
  auto buckets = bucketBounds(most, BucketSize::kDay, *findZone(""));
  ASSERT_TRUE(buckets.ok());
  EXPECT_EQ(buckets->dates.size(), 1000u);
  EXPECT_EQ(bucketText(bucketBounds(Period{at("2024-01-01T00:00:00Z"), std::nullopt},
                                    BucketSize::kDay, *findZone(""))),
            "from and to, or range, are required");
}

class PeriodChartsTest : public ReadsTest {
 protected:
  http::Response route(http::Response (*handler)(store::Database&, const http::Request&),
                       const std::string& uuid, const std::string& query) {
    http::Request request;
    request.pathVariables = {{"uuid", uuid}};
    request.rawQuery = query;
    return handler(db(), request);
  }
};

TEST_F(PeriodChartsTest, ChartsCountTheListensOfThePeriodOnly) {
  std::string user = addUser("alice");
  std::string a = addArtist("A", "a0000000-0000-4000-8000-000000000001");
  std::string b = addArtist("B", "b0000000-0000-4000-8000-000000000002");
  std::string first = addAlbum("First", "10000000-0000-4000-8000-000000000003");
  std::string second = addAlbum("Second", "20000000-0000-4000-8000-000000000004");
  std::string songA = addTrack("Song A", {first}, {a}, "c0000000-0000-4000-8000-000000000005");
  std::string songB =
      addTrack("Song B", {first, second}, {b}, "d0000000-0000-4000-8000-000000000006");
  addScrobble(user, songA, "2024-03-01 00:00:00");  // the first instant of the period
  addScrobble(user, songA, "2024-03-10 12:00:00");
  addScrobble(user, songB, "2024-03-31 23:59:59.999999");  // the last
  addScrobble(user, songB, "2024-04-01 00:00:00");         // `to` is excluded
  addScrobble(user, songB, "2024-02-29 23:59:59");
  addScrobble(user, songB, "2024-02-15 10:00:00");

  const std::string march = "from=2024-03-01T00:00:00Z&to=2024-04-01T00:00:00Z";
  auto entry = [](const std::string& uuid, const char* name, const std::string& img, int plays) {
    return "{\"uuid\":\"" + uuid + "\",\"name\":\"" + name + "\",\"img\":\"" + img +
           "\",\"plays\":" + std::to_string(plays) + "}";
  };
  struct Case {
    http::Response (*handler)(store::Database&, const http::Request&);
    std::string query;
    std::string body;
  } cases[] = {
      {getArtistsAsked, march,
       R"({"artists":{"1":)" + entry(a, "A", a, 2) + R"(,"2":)" + entry(b, "B", b, 1) + "}}"},
      {getArtistsAsked, march + "&limit=1", R"({"artists":{"1":)" + entry(a, "A", a, 2) + "}}"},
      // A listen of Song B counts for both its albums: a tie of 2 with Song A, by key.
      {getTracksAsked, march,
       R"({"tracks":{"1":)" + entry(songA, "Song A", first, 2) + R"(,"2":)" +
           entry(songB, "Song B", first, 2) + "}}"},
      {getAlbumChartAsked, march,
       R"({"albums":{"1":)" + entry(first, "First", first, 3) + R"(,"2":)" +
           entry(second, "Second", second, 1) + "}}"},
      {getAlbumChartAsked, "",
       R"({"albums":{"1":)" + entry(first, "First", first, 6) + R"(,"2":)" +
           entry(second, "Second", second, 4) + "}}"},
      {getArtistsAsked, "from=2024-02-01T00:00:00Z",
       R"({"artists":{"1":)" + entry(b, "B", b, 4) + R"(,"2":)" + entry(a, "A", a, 2) + "}}"},
      {getArtistsAsked, "to=2024-02-01T00:00:00Z", R"({"artists":{}})"},
      {getArtistsAsked, "limit=1", R"({"artists":{"1":)" + entry(b, "B", b, 4) + "}}"},
      {getArtistsAsked, "range=all&limit=2",
       R"({"artists":{"1":)" + entry(b, "B", b, 4) + R"(,"2":)" + entry(a, "A", a, 2) + "}}"},
      {getTracksAsked, "from=2020-01-01T00:00:00Z&to=2020-01-02T00:00:00Z", R"({"tracks":{}})"},
      {getArtistsAsked, "limit=0", "{\"error\":\"Invalid limit\"}\n"},
      {getTracksAsked, "limit=1001", "{\"error\":\"Invalid limit\"}\n"},
      {getAlbumChartAsked, "from=tomorrow", "{\"error\":\"Invalid from\"}\n"},
      {getArtistsAsked, "from=2024-04-01T00:00:00Z&to=2024-03-01T00:00:00Z",
       "{\"error\":\"from must be before to\"}\n"},
      {getTracksAsked, "range=decade", "{\"error\":\"Invalid range\"}\n"},
  };
  for (const auto& c : cases) {
    auto response = route(c.handler, user, c.query);
    EXPECT_EQ(response.body, c.body) << c.query;
    EXPECT_EQ(response.status, c.body.back() == '\n' ? 400 : 200) << c.query;
  }
  // Without the new parameters, the all-time chart as before (14 entries).
  EXPECT_EQ(route(getArtistsAsked, user, "").body,
            http::encodeJson(toJson(*getTopArtists(db(), user))));
  EXPECT_EQ(route(getAlbumChartAsked, "not-a-uuid", "").body,
            R"({"error":"Failed to fetch top albums"})");
}

TEST_F(PeriodChartsTest, AStoredZoneThatIsUnknownIsRefused) {
  std::string user = addUser("zoned");
  exec("UPDATE `users` SET `timezone` = 'Nowhere/Land' WHERE `username` = 'zoned'");
  auto response = route(getArtistsAsked, user, "range=week");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "{\"error\":\"Unknown time zone\"}\n");
}

class ActivityTest : public ReadsTest {
 protected:
  http::Response activity(const std::string& user, const std::string& query) {
    http::Request request;
    request.rawQuery = query;
    return getActivity(db(), request, accounts::CustomClaims{}, user, kAskedAt);
  }
};

TEST_F(ActivityTest, ListensPerLocalDayWithEmptyDaysPresent) {
  std::string user = addUser("alice");
  exec("UPDATE `users` SET `timezone` = 'Europe/Berlin' WHERE `username` = 'alice'");
  std::string track = addTrack("Song", {addAlbum("Album")}, {addArtist("Band")});
  addScrobble(user, track, "2024-03-29 22:59:59");  // Friday 23:59:59 in Berlin
  addScrobble(user, track, "2024-03-29 23:00:00");  // Saturday 00:00
  addScrobble(user, track, "2024-03-30 22:30:00");  // Saturday 23:30
  addScrobble(user, track, "2024-03-30 23:00:00");  // Sunday 00:00 (summer time from 02:00)
  addScrobble(user, track, "2024-03-31 21:59:00");  // Sunday 23:59 (CEST)
  addScrobble(user, track, "2024-04-01 22:00:00");  // Tuesday 00:00

  auto day = [](const char* date, const char* start, int listens) {
    return std::string(R"({"date":")") + date + R"(","start":")" + start + R"(","listens":)" +
           std::to_string(listens) + "}";
  };
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"bucket=day&from=2024-03-30T00:00:00%2B01:00&to=2024-04-02T00:00:00%2B02:00",
       R"({"bucket":"day","timezone":"Europe/Berlin","items":[)" +
           day("2024-03-30", "2024-03-29T23:00:00Z", 2) + "," +
           day("2024-03-31", "2024-03-30T23:00:00Z", 2) + "," +
           day("2024-04-01", "2024-03-31T22:00:00Z", 0) + "]}"},
      {"bucket=week&from=2024-03-25T00:00:00Z&to=2024-04-02T00:00:00Z",
       R"({"bucket":"week","timezone":"Europe/Berlin","items":[)" +
           day("2024-03-25", "2024-03-24T23:00:00Z", 5) + "," +
           day("2024-04-01", "2024-03-31T22:00:00Z", 1) + "]}"},
      {"bucket=month&from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z",
       R"({"bucket":"month","timezone":"Europe/Berlin","items":[)" +
           day("2024-01-01", "2023-12-31T23:00:00Z", 0) + "," +
           day("2024-02-01", "2024-01-31T23:00:00Z", 0) + "]}"},  // `from` is Jan 1 01:00 local
      {"bucket=hour&from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z",
       "{\"error\":\"Invalid bucket\"}\n"},
      {"bucket=&from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z",
       "{\"error\":\"Invalid bucket\"}\n"},
      // Days by default.
      {"from=2024-03-31T00:00:00%2B01:00&to=2024-04-01T00:00:00%2B02:00",
       R"({"bucket":"day","timezone":"Europe/Berlin","items":[)" +
           day("2024-03-31", "2024-03-30T23:00:00Z", 2) + "]}"},
      {"bucket=day&range=all", "{\"error\":\"from and to, or range, are required\"}\n"},
      {"bucket=day&from=2020-01-01T00:00:00Z&to=2024-01-01T00:00:00Z",
       "{\"error\":\"Too many buckets\"}\n"},
      {"bucket=day&from=2024-02-01T00:00:00Z&to=2024-01-01T00:00:00Z",
       "{\"error\":\"from must be before to\"}\n"},
      {"bucket=day&from=x&to=2024-01-01T00:00:00Z", "{\"error\":\"Invalid from\"}\n"},
  };
  for (const auto& c : cases) {
    auto response = activity(user, c.query);
    EXPECT_EQ(response.body, c.body) << c.query;
    EXPECT_EQ(response.status, c.body.back() == '\n' ? 400 : 200) << c.query;
  }
  EXPECT_EQ(activity("not-a-uuid", "bucket=day&range=week").body,
            R"({"error":"Failed to fetch activity"})");
}

// Every bucket holds exactly the listens between its start and the next bucket's, in zones
// whose midnight falls on the hour, on the half and the quarter hour, across daylight-saving
// changes of an hour and of half an hour, and a zone that skipped a whole day.
TEST_F(ActivityTest, EveryBucketHoldsTheListensBetweenItsBounds) {
  std::string user = addUser("zoned");
  std::string track = addTrack("Song", {addAlbum("Album")}, {addArtist("Band")});
  // A listen every seven minutes over six weeks of 2024 and around the end of 2011, written
  // in runs of 900 (the server stops a recursion at 1,000).
  for (const auto& [from, runs] :
       {std::pair{"2024-02-26 00:00:00", 10}, std::pair{"2011-12-27 00:00:00", 2}}) {
    for (std::int64_t run = 0; run < runs; ++run) {
      exec(
          "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) "
          "WITH RECURSIVE `n` (`i`) AS (SELECT ? UNION ALL SELECT `i` + 1 FROM `n` "
          "WHERE `i` < ?) "
          "SELECT UNHEX(MD5(CONCAT(?, `i`))), TIMESTAMP(?) + INTERVAL 7 * `i` MINUTE, "
          "UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), 'navidrome' FROM `n`",
          {run * 900, run * 900 + 899, std::string(from), std::string(from), user, track});
    }
  }
  struct Case {
    const char* zone;
    const char* query;
  } cases[] = {
      {"Etc/UTC", "bucket=day&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Etc/UTC", "bucket=week&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Europe/Berlin", "bucket=day&from=2024-03-25T00:00:00Z&to=2024-04-03T00:00:00Z"},
      {"Europe/Berlin", "bucket=week&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Europe/Berlin", "bucket=month&from=2024-02-01T00:00:00Z&to=2024-05-01T00:00:00Z"},
      {"Asia/Kolkata", "bucket=day&from=2024-02-01T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Asia/Kolkata", "bucket=week&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Asia/Kathmandu", "bucket=day&from=2024-02-25T00:00:00Z&to=2024-03-10T00:00:00Z"},
      {"Asia/Kathmandu", "bucket=month&from=2024-02-01T00:00:00Z&to=2024-05-01T00:00:00Z"},
      {"America/St_Johns", "bucket=day&from=2024-03-05T00:00:00Z&to=2024-03-15T00:00:00Z"},
      {"America/St_Johns", "bucket=week&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Australia/Lord_Howe", "bucket=day&from=2024-03-30T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Pacific/Kiritimati", "bucket=week&from=2024-02-25T00:00:00Z&to=2024-04-10T00:00:00Z"},
      {"Pacific/Apia", "bucket=day&from=2011-12-26T00:00:00Z&to=2012-01-03T00:00:00Z"},
      {"Pacific/Apia", "bucket=week&from=2011-12-19T00:00:00Z&to=2012-01-10T00:00:00Z"},
      {"America/New_York", "bucket=month&from=2011-11-01T00:00:00Z&to=2024-05-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    exec("UPDATE `users` SET `timezone` = ? WHERE `username` = 'zoned'", {std::string(c.zone)});
    auto response = activity(user, c.query);
    ASSERT_EQ(response.status, 200) << c.zone << " " << c.query << ": " << response.body;
    auto items = boost::json::parse(response.body).at("items").as_array();
    ASSERT_GE(items.size(), 2u) << c.zone << " " << c.query;
    std::string answered, counted;
    // The last bucket's end is not in the answer; the others are checked.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      auto sqlTime = [](const boost::json::value& item) {
        std::string text(item.at("start").as_string());
        text[10] = ' ';
        text.pop_back();
        return text;
      };
      answered += std::to_string(items[i].at("listens").as_int64()) + " ";
      auto recount = db().query(
          "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true) "
          "AND `created_at` >= ? AND `created_at` < ?",
          {user, sqlTime(items[i]), sqlTime(items[i + 1])});
      ASSERT_TRUE(recount.ok());
      counted += recount->rows[0].text(0) + " ";
    }
    EXPECT_EQ(answered, counted) << c.zone << " " << c.query;
  }
}

}  // namespace
}  // namespace tunelark::reads
