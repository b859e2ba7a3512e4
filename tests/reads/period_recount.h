// The period counts of migration 0009 of the users whose counts are marked as in their zone,
// and a recount of them from the listens, each as sorted
// lines "user period start item plays". The recount places each listen in its local day with
// the service's own zone code (localDate), not with the database's offsets, so a wrong offset
// in the database shows as a difference.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reads/read_parameters.h"
#include "store/database.h"
#include "store/sql_time.h"

namespace tunelark::reads {

// The bound of the window of kept periods, `UTC_TIMESTAMP() - INTERVAL 2 DAY`, as the
// database tells it now ("YYYY-MM-DD hh:mm:ss"). Only periods whose local end is after it
// are compared: the rows of earlier ones are stale until pruned, and never read.
inline std::string periodWindowBound(store::Database& db) {
  auto bound = db.query("SELECT CAST(UTC_TIMESTAMP() - INTERVAL 2 DAY AS CHAR)");
  EXPECT_TRUE(bound.ok());
  return bound.ok() ? bound->rows[0].text(0) : "";
}

inline std::string keptPeriodCounts(store::Database& db, const std::string& bound = "") {
  std::string text;
  for (const char* table : {"artist", "track", "album"}) {
    // Only the counts that are marked as in the user's zone are read, and must be right.
    auto rows =
        db.query(std::string("SELECT HEX(`c`.`user`), `c`.`period`, `c`.`period_start`, "
                             "HEX(`c`.`") +
                     table + "`), `c`.`plays` FROM `user_period_" + table +
                     "_counts` AS `c` JOIN `users` AS `u` ON `u`.`uuid` = `c`.`user` AND "
                     "`u`.`period_counts_zone` = `u`.`timezone` WHERE CASE `c`.`period` WHEN "
                     "'week' THEN `c`.`period_start` + INTERVAL 7 DAY WHEN 'month' THEN "
                     "`c`.`period_start` + INTERVAL 1 MONTH ELSE `c`.`period_start` + "
                     "INTERVAL 1 YEAR END > ?",
                 {bound.empty() ? std::string("1000-01-01") : bound});
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    if (!rows.ok()) return text;
    std::vector<std::string> lines;
    for (const auto& row : rows->rows) {
      lines.push_back(std::string(table) + " " + row.text(0) + " " + row.text(1) + " " +
                      row.text(2) + " " + row.text(3) + " " + row.text(4));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) text += line + "\n";
  }
  return text;
}

inline std::string recountedPeriodCounts(store::Database& db, const std::string& bound = "") {
  using namespace std::chrono;
  auto listens = db.query(
      "SELECT HEX(`s`.`user`), `u`.`timezone`, `s`.`created_at`, HEX(`s`.`track`) FROM "
      "`scrobbles` AS `s` JOIN `users` AS `u` ON `u`.`uuid` = `s`.`user` "
      "AND `u`.`period_counts_zone` = `u`.`timezone` "
      "WHERE `s`.`created_at` >= '1900-01-01' AND `s`.`created_at` < '2100-01-01'");
  auto artists = db.query("SELECT HEX(`track`), HEX(`artist`) FROM `track_artist`");
  auto albums = db.query("SELECT HEX(`track`), HEX(`album`) FROM `track_album`");
  EXPECT_TRUE(listens.ok() && artists.ok() && albums.ok());
  if (!listens.ok() || !artists.ok() || !albums.ok()) return "";
  std::multimap<std::string, std::string> artistsOf, albumsOf;
  for (const auto& row : artists->rows) artistsOf.emplace(row.text(0), row.text(1));
  for (const auto& row : albums->rows) albumsOf.emplace(row.text(0), row.text(1));

  auto dateText = [](year_month_day day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return std::string(text);
  };
  std::map<std::string, std::map<std::string, long long>> counts;  // table -> line -> plays
  for (const auto& row : listens->rows) {
    const ZoneHandle* zone = findZone(row.text(1));
    auto instant = store::parseSqlTime(row.text(2));
    EXPECT_TRUE(zone != nullptr && instant) << row.text(1) << " " << row.text(2);
    if (zone == nullptr || !instant) continue;
    std::string local = localDate(*instant, *zone);
    year_month_day day{year(std::stoi(local.substr(0, 4))),
                       month(static_cast<unsigned>(std::stoi(local.substr(5, 2)))),
                       std::chrono::day(static_cast<unsigned>(std::stoi(local.substr(8, 2))))};
    sys_days d(day);
    const sys_days week(d - days((weekday(d).c_encoding() + 6) % 7));
    const year_month_day month = day.year() / day.month() / 1;
    const year_month_day first = day.year() / 1 / 1;
    const std::pair<const char*, std::string> all[] = {
        {"week", dateText(year_month_day(week))},
        {"month", dateText(month)},
        {"year", dateText(first)},
    };
    const std::string ends[] = {dateText(year_month_day(week + days(7))),
                                dateText(month + months(1)), dateText(first + years(1))};
    std::vector<std::pair<const char*, std::string>> periods;
    for (size_t i = 0; i < 3; ++i) {
      // "YYYY-MM-DD" after "YYYY-MM-DD hh:mm:ss" as the database compares them.
      if (bound.empty() || ends[i] + " 00:00:00" > bound) periods.push_back(all[i]);
    }
    const std::string user = row.text(0), track = row.text(3);
    auto links = [&](const std::multimap<std::string, std::string>& of) {
      std::vector<std::string> found;
      for (auto [it, end] = of.equal_range(track); it != end; ++it) found.push_back(it->second);
      return found;
    };
    auto trackAlbums = links(albumsOf);
    for (const auto& [period, start] : periods) {
      const std::string key = user + " " + period + " " + start + " ";
      for (const auto& artist : links(artistsOf)) counts["artist"][key + artist] += 1;
      for (const auto& album : trackAlbums) counts["album"][key + album] += 1;
      if (!trackAlbums.empty()) {
        counts["track"][key + track] += static_cast<long long>(trackAlbums.size());
      }
    }
  }
  std::string text;
  for (const char* table : {"artist", "track", "album"}) {
    for (const auto& [line, plays] : counts[table]) {
      text += std::string(table) + " " + line + " " + std::to_string(plays) + "\n";
    }
  }
  return text;
}

inline void expectPeriodCountsEqualARecount(store::Database& db, const std::string& when) {
  const std::string bound = periodWindowBound(db);
  EXPECT_EQ(keptPeriodCounts(db, bound), recountedPeriodCounts(db, bound))
      << "period counts " << when;
}

}  // namespace tunelark::reads
