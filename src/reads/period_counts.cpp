#include "reads/period_counts.h"

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "reads/read_parameters.h"
#include "reads/zone_offsets.h"
#include "store/transaction_retry.h"

namespace tunelark::reads {
namespace {

// Rows are kept only for a period whose local end is after this (see migration 0009): the
// trigger, the removal of a listen, the rebuild and the pruning all use it.
constexpr const char* kCountedAfter = "UTC_TIMESTAMP() - INTERVAL 2 DAY";

// The local end of the period of kind `period` that starts on `start` (SQL expressions).
std::string periodEnd(const std::string& period, const std::string& start) {
  return "CASE " + period + " WHEN 'week' THEN " + start + " + INTERVAL 7 DAY WHEN 'month' THEN " +
         start + " + INTERVAL 1 MONTH ELSE " + start + " + INTERVAL 1 YEAR END";
}

// The start of each period holding the local date `day` (an SQL expression that names no
// other table), as rows (`period`, `start`).
std::string periodsOf(const std::string& day) {
  return "(SELECT 'week' AS `period`, " + day + " - INTERVAL WEEKDAY(" + day +
         ") DAY AS `start` UNION ALL SELECT 'month', " + day + " - INTERVAL (DAYOFMONTH(" + day +
         ") - 1) DAY UNION ALL SELECT 'year', MAKEDATE(YEAR(" + day + "), 1)) AS `periods`";
}

// The user's listens counted by the trigger (1900 to 2100, UTC) per track and local day, in
// a table of the session: one pass over the user's listens in time order, a stretch of one
// offset at a time, instead of a look-up of the offset per listen. The three counts are
// then summed from it.
constexpr const char* kDropDays = "DROP TEMPORARY TABLE IF EXISTS `period_rebuild_days`";
constexpr const char* kCreateDays =
    "CREATE TEMPORARY TABLE `period_rebuild_days` (`track` BINARY(16) NOT NULL, `day` DATE NOT "
    "NULL, `plays` BIGINT NOT NULL, PRIMARY KEY (`track`, `day`)) ENGINE=InnoDB";
constexpr const char* kFillDays =
    "INSERT INTO `period_rebuild_days` (`track`, `day`, `plays`) "
    "SELECT STRAIGHT_JOIN `scrobbles`.`track`,"
    " DATE(`scrobbles`.`created_at` + INTERVAL `zone_offsets`.`offset_seconds` SECOND) AS `day`,"
    " COUNT(*) FROM `zone_offsets` JOIN `scrobbles` FORCE INDEX (`scrobbles_user_created_at`)"
    " ON `scrobbles`.`user` = ? AND `scrobbles`.`created_at` >= `zone_offsets`.`utc_from`"
    " AND `scrobbles`.`created_at` < `zone_offsets`.`utc_until`"
    " AND `scrobbles`.`created_at` >= '1900-01-01' AND `scrobbles`.`created_at` < '2100-01-01'"
    // Only the listens of periods in the window, through the index: a period in it ends
    // after the window's bound, so it starts no earlier than the year or the week holding
    // the bound's day, and the UTC time is within a day of the local one.
    " AND `scrobbles`.`created_at` >= LEAST(MAKEDATE(YEAR(UTC_TIMESTAMP() - INTERVAL 2 DAY), 1),"
    " DATE(UTC_TIMESTAMP() - INTERVAL 2 DAY) - INTERVAL WEEKDAY(UTC_TIMESTAMP() - INTERVAL 2 DAY)"
    " DAY) - INTERVAL 1 DAY "
    "WHERE `zone_offsets`.`zone` = ? AND `zone_offsets`.`utc_until` > '1900-01-01'"
    " AND `zone_offsets`.`utc_from` < '2100-01-01' "
    "GROUP BY `scrobbles`.`track`, `day`";

// The three period names, to be joined with each day: the period's start is then
// periodStart(day).
constexpr const char* kPeriodNames =
    "(SELECT 'week' AS `period` UNION ALL SELECT 'month' UNION ALL SELECT 'year') AS `periods`";
std::string periodStart(const std::string& day) {
  return "CASE `periods`.`period` WHEN 'week' THEN " + day + " - INTERVAL WEEKDAY(" + day +
         ") DAY WHEN 'month' THEN " + day + " - INTERVAL (DAYOFMONTH(" + day +
         ") - 1) DAY ELSE MAKEDATE(YEAR(" + day + "), 1) END";
}

std::vector<std::string> fillCounts() {
  const std::string start = periodStart("`period_rebuild_days`.`day`") + " AS `start`";
  const std::string days = std::string(" FROM `period_rebuild_days` JOIN ") + kPeriodNames;
  // The days read start a little before the window: the periods that ended before it are
  // left out, as the trigger leaves them.
  const std::string inWindow =
      " HAVING " + periodEnd("`periods`.`period`", "`start`") + " > " + kCountedAfter;
  return {
      "INSERT INTO `user_period_artist_counts` (`user`, `period`, `period_start`, `artist`, "
      "`plays`) SELECT ?, `periods`.`period`, " +
          start + ", `track_artist`.`artist`, SUM(`period_rebuild_days`.`plays`)" + days +
          " JOIN `track_artist` ON `track_artist`.`track` = `period_rebuild_days`.`track`"
          " GROUP BY `periods`.`period`, `start`, `track_artist`.`artist`" +
          inWindow,
      // One joined row per album link: the sum is the chart's count, and a track without an
      // album has none.
      "INSERT INTO `user_period_track_counts` (`user`, `period`, `period_start`, `track`, "
      "`plays`) SELECT ?, `periods`.`period`, " +
          start + ", `period_rebuild_days`.`track`, SUM(`period_rebuild_days`.`plays`)" + days +
          " JOIN `track_album` ON `track_album`.`track` = `period_rebuild_days`.`track`"
          " GROUP BY `periods`.`period`, `start`, `period_rebuild_days`.`track`" +
          inWindow,
      "INSERT INTO `user_period_album_counts` (`user`, `period`, `period_start`, `album`, "
      "`plays`) SELECT ?, `periods`.`period`, " +
          start + ", `track_album`.`album`, SUM(`period_rebuild_days`.`plays`)" + days +
          " JOIN `track_album` ON `track_album`.`track` = `period_rebuild_days`.`track`"
          " GROUP BY `periods`.`period`, `start`, `track_album`.`album`" +
          inWindow,
  };
}

template <class Connection>
Status run(Connection& tx, const std::string& sql, std::vector<store::SqlParam> params) {
  auto done = tx.query(sql, std::span<const store::SqlParam>(params.data(), params.size()));
  if (!done) return done.error();
  return {};
}

}  // namespace

Status rebuildPeriodCounts(store::Database& db, std::string_view userUuid,
                           const store::LeaseFence& fence) {
  auto zone = db.query(
      "SELECT `timezone`, `period_counts_zone` <=> `timezone` FROM `users` WHERE `uuid` = "
      "UUID_TO_BIN(?, true)",
      {std::string(userUuid)});
  if (!zone) return zone.error();
  if (zone->rows.empty() || zone->rows[0].text(1) == "1") return {};
  const std::string name = zone->rows[0].text(0);
  if (findZone(name) == nullptr) return {};
  if (Status offsets = syncZoneOffsets(db, name, fence); !offsets) return offsets;

  static const std::vector<std::string> fills = fillCounts();
  // One attempt, in a transaction of its own at READ COMMITTED: the recount then reads the
  // listens without locking them. A locking read would meet a listen being stored, whose
  // trigger waits for the user's row that this holds, in a deadlock. Not locking them is
  // sound: once the user's row is held, every listen whose trigger has read it is committed
  // and in the recount's view, and every other waits and is counted by its own trigger after
  // this commits.
  auto attempt = [&](store::Session& tx) -> Status {
    auto locked = tx.query(
        "SELECT `uuid`, `timezone`, `period_counts_zone` <=> `timezone` FROM `users` WHERE "
        "`uuid` = UUID_TO_BIN(?, true) FOR UPDATE",
        {std::string(userUuid)});
    if (!locked) return locked.error();
    if (locked->rows.empty() || locked->rows[0].text(2) == "1") return {};
    const store::Blob user{locked->rows[0].text(0)};
    // Another zone since the offsets were written: a later rebuild counts in it.
    if (locked->rows[0].text(1) != name) return {};
    for (const char* table :
         {"user_period_artist_counts", "user_period_track_counts", "user_period_album_counts"}) {
      if (Status s = run(tx, std::string("DELETE FROM `") + table + "` WHERE `user` = ?", {user});
          !s) {
        return s;
      }
    }
    if (Status s = run(tx, kDropDays, {}); !s) return s;
    if (Status s = run(tx, kCreateDays, {}); !s) return s;
    if (Status s = run(tx, kFillDays, {user, name}); !s) return s;
    for (const auto& fill : fills) {
      if (Status s = run(tx, fill, {user}); !s) return s;
    }
    if (Status s = run(tx, kDropDays, {}); !s) return s;
    return run(tx, "UPDATE `users` SET `period_counts_zone` = `timezone` WHERE `uuid` = ?", {user});
  };
  Status last;
  for (int tries = 1; tries <= store::kTransactionAttempts; ++tries) {
    auto session = db.session();
    if (!session) return session.error();
    last = run(*session, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", {});
    if (last) last = run(*session, "START TRANSACTION", {});
    if (last) last = attempt(*session);
    if (last) last = fence.check(*session);
    if (last) last = run(*session, "COMMIT", {});
    if (last) return last;
    (void)session->query("ROLLBACK");
    (void)session->query(kDropDays);
    if (!store::isRetryableError(last.error())) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * tries));
  }
  return last;
}

Status syncUserZoneOffsets(store::Database& db) {
  auto zones = db.query("SELECT DISTINCT `timezone` FROM `users`");
  if (!zones) return zones.error();
  for (const auto& row : zones->rows) {
    std::string name = row.text(0);
    if (findZone(name) == nullptr) continue;
    if (Status synced = syncZoneOffsets(db, name); !synced) return synced;
  }
  return {};
}

Result<int> rebuildStalePeriodCounts(store::Database& db, const std::stop_token& stop,
                                     const store::LeaseFence& fence) {
  auto stale = db.query(
      "SELECT BIN_TO_UUID(`uuid`, true), `timezone` FROM `users` WHERE NOT "
      "(`period_counts_zone` <=> `timezone`)");
  if (!stale) return stale.error();
  int rebuilt = 0;
  for (const auto& row : stale->rows) {
    if (stop.stop_requested()) break;
    // A zone the service does not know stays unmarked: nothing to do until it does.
    if (findZone(row.text(1)) == nullptr) continue;
    if (Status done = rebuildPeriodCounts(db, row.text(0), fence); !done) return done.error();
    ++rebuilt;
  }
  return rebuilt;
}

Result<int> refreshPeriodCounts(store::Database& db) {
  if (Status synced = syncUserZoneOffsets(db); !synced) return synced.error();
  return rebuildStalePeriodCounts(db);
}

Status uncountPeriodListen(store::Transaction& tx, const std::string& user,
                           const std::string& track, const std::string& createdAt) {
  // A locking read, as the trigger's: it waits for a rebuild of the user that is under way
  // and then sees its outcome. A listen of periods all out of the window, which the trigger
  // did not count or which have been pruned, is not looked up (the trigger's pre-check).
  auto day = tx.query(
      "SELECT DATE(? + INTERVAL `zone_offsets`.`offset_seconds` SECOND) FROM `users` JOIN "
      "`zone_offsets` ON `zone_offsets`.`zone` = `users`.`period_counts_zone` AND "
      "`zone_offsets`.`utc_from` <= ? WHERE `users`.`uuid` = ? AND `users`.`period_counts_zone` "
      "= `users`.`timezone` AND ? >= '1900-01-01' AND ? < '2100-01-01' AND "
      "MAKEDATE(YEAR(CAST(? AS DATETIME) + INTERVAL 1 DAY) + 1, 1) + INTERVAL 7 DAY > " +
          std::string(kCountedAfter) +
          " ORDER BY `zone_offsets`.`utc_from` DESC LIMIT 1 LOCK IN SHARE MODE",
      {createdAt, createdAt, store::Blob{user}, createdAt, createdAt, createdAt});
  if (!day) return day.error();
  if (day->rows.empty() || !day->rows[0][0]) return {};
  const std::string local = day->rows[0].text(0);
  const std::string periods = periodsOf("CAST(? AS DATE)");
  const std::string within = " JOIN " + periods +
                             " ON `periods`.`period` = `counts`.`period` AND `periods`.`start` = "
                             "`counts`.`period_start` AND " +
                             periodEnd("`counts`.`period`", "`counts`.`period_start`") + " > " +
                             kCountedAfter;
  struct Item {
    const char* table;
    const char* column;
    const char* links;
  } items[] = {{"user_period_artist_counts", "artist", "track_artist"},
               {"user_period_album_counts", "album", "track_album"}};
  const std::vector<store::SqlParam> days = {local, local, local, local, local};
  auto with = [&days](std::vector<store::SqlParam> before, std::vector<store::SqlParam> after) {
    before.insert(before.end(), days.begin(), days.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  for (const auto& item : items) {
    const std::string joined = fmt::format(
        "`{table}` AS `counts` JOIN `{links}` ON `{links}`.`{column}` = `counts`.`{column}` AND "
        "`{links}`.`track` = ?{within}",
        fmt::arg("table", item.table), fmt::arg("links", item.links),
        fmt::arg("column", item.column), fmt::arg("within", within));
    const std::string where = " WHERE `counts`.`user` = ?";
    if (Status s = run(
            tx,
            fmt::format("UPDATE {} SET `counts`.`plays` = `counts`.`plays` - 1{}", joined, where),
            with({store::Blob{track}}, {store::Blob{user}}));
        !s) {
      return s;
    }
    if (Status s = run(
            tx, fmt::format("DELETE `counts` FROM {}{} AND `counts`.`plays` <= 0", joined, where),
            with({store::Blob{track}}, {store::Blob{user}}));
        !s) {
      return s;
    }
  }
  const std::string tracks = "`user_period_track_counts` AS `counts`" + within;
  const std::string where = " WHERE `counts`.`user` = ? AND `counts`.`track` = ?";
  if (Status s = run(tx,
                     "UPDATE " + tracks +
                         " SET `counts`.`plays` = `counts`.`plays` - (SELECT COUNT(*) FROM "
                         "`track_album` WHERE `track_album`.`track` = `counts`.`track`)" +
                         where,
                     with({}, {store::Blob{user}, store::Blob{track}}));
      !s) {
    return s;
  }
  return run(tx, "DELETE `counts` FROM " + tracks + where + " AND `counts`.`plays` <= 0",
             with({}, {store::Blob{user}, store::Blob{track}}));
}

Result<std::uint64_t> prunePeriodCounts(store::Database& db, const std::stop_token& stop,
                                        const store::LeaseFence& fence) {
  constexpr int kBatch = 5000;
  // The local start before which a period of each kind ended more than two days before the
  // window's bound; DATE() rounds it down, which keeps a period more at worst. Each delete is
  // a range of the primary key.
  const std::string past = std::string("(") + kCountedAfter + " - INTERVAL 2 DAY)";
  const std::pair<const char*, std::string> kinds[] = {
      {"week", "DATE(" + past + " - INTERVAL 7 DAY)"},
      {"month", "DATE(" + past + " - INTERVAL 1 MONTH)"},
      {"year", "DATE(" + past + " - INTERVAL 1 YEAR)"},
  };
  auto users = db.query("SELECT `uuid` FROM `users`");
  if (!users) return users.error();
  std::uint64_t deleted = 0;
  for (const auto& row : users->rows) {
    const store::Blob user{row.text(0)};
    for (const char* table :
         {"user_period_artist_counts", "user_period_track_counts", "user_period_album_counts"}) {
      for (const auto& [period, before] : kinds) {
        const std::string sql = std::string("DELETE FROM `") + table +
                                "` WHERE `user` = ? AND `period` = ? AND `period_start` < " +
                                before + " LIMIT " + std::to_string(kBatch);
        for (;;) {
          if (stop.stop_requested()) return deleted;
          auto done = store::fencedQuery(db, fence, sql, {user, std::string(period)});
          if (!done) return done.error();
          deleted += done->affectedRows;
          if (done->affectedRows < kBatch) break;
        }
      }
    }
  }
  return deleted;
}

}  // namespace tunelark::reads
