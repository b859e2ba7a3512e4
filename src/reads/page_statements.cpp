#include "reads/page_statements.h"

#include "reads/read_statements.h"

namespace tunelark::reads::sql {
namespace {

constexpr const char* kUserKey = "(SELECT UUID_TO_BIN(?, true) AS `key`) AS `who`";

// The user's plays per track within [from, to), from the index (user, created_at) alone, so
// the cost follows the listens of the period, not the whole history.
std::string playsPerTrackBetween() {
  return std::string("(SELECT STRAIGHT_JOIN `scrobbles`.`track`, COUNT(*) AS `plays` FROM ") +
         kUserKey +
         " JOIN `scrobbles` FORCE INDEX (`scrobbles_user_created_at`)"
         " ON `scrobbles`.`user` = `who`.`key`"
         " AND `scrobbles`.`created_at` >= ? AND `scrobbles`.`created_at` < ?"
         " GROUP BY `scrobbles`.`track`) AS `played`";
}

// The rows of one of the counts of a user (migrations 0005 and 0008) that fall in `ranges`
// ranges of its `column`, tagged with `unit`.
std::string unitArm(const char* unit, const char* table, const char* column, size_t ranges) {
  const std::string counted = std::string("`") + table + "`.`" + column + "`";
  const std::string range = "(" + counted + " >= ? AND " + counted + " < ?)";
  std::string within;
  for (size_t i = 0; i < ranges; ++i) {
    if (i > 0) within += " OR ";
    within += range;
  }
  return std::string("SELECT STRAIGHT_JOIN ") + unit + ", " + counted + ", `" + table +
         "`.`listens` FROM " + kUserKey + " JOIN `" + table + "` ON `" + table +
         "`.`user` = `who`.`key` AND (" + within + ")";
}

// The first `?` entries of one period of a user's period counts in the order of the chart's
// key, which is the chart's order, and the names of those entries alone; nothing unless the
// counts are in the zone given, which the statement reads in the same view as the counts.
std::string periodCounts(const char* table, const char* item) {
  const std::string column = std::string("`") + table + "`.`" + item + "`";
  const std::string plays = std::string("`") + table + "`.`plays`";
  return std::string("(SELECT STRAIGHT_JOIN ") + column + ", " + plays + " FROM " + kUserKey +
         " JOIN `users` ON `users`.`uuid` = `who`.`key` AND `users`.`period_counts_zone` = ?"
         " AND `users`.`timezone` = `users`.`period_counts_zone`"
         " JOIN `" +
         table + "` FORCE INDEX (`" + table + "_chart`) ON `" + table +
         "`.`user` = `who`.`key` AND `" + table + "`.`period` = ? AND `" + table +
         "`.`period_start` = ? ORDER BY " + plays + " DESC, " + column + " LIMIT ?) AS `ranked` ";
}

}  // namespace

// As the first history page, with the listens picked strictly after the cursor in the order
// (created_at, uuid) descending. The condition is written so that the index (user,
// created_at), which holds the primary key after its columns, gives a range read backwards.
const std::string& historyBefore() {
  static const std::string statement = historyItems(
      "JOIN `scrobbles` FORCE INDEX (`scrobbles_user_created_at`)"
      " ON `scrobbles`.`user` = `who`.`key`",
      "`scrobbles`.`created_at` <= ?"
      " AND (`scrobbles`.`created_at` < ? OR `scrobbles`.`uuid` < ?) AND ");
  return statement;
}

const std::string& listenPosition() {
  static const std::string statement =
      "SELECT `created_at`, `uuid` FROM `scrobbles` "
      "WHERE `uuid` = UUID_TO_BIN(?, true) AND `user` = UUID_TO_BIN(?, true)";
  return statement;
}

const std::string& topArtistsBetween() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`artist`, true), `artists`.`name`,"
      " `ranked`.`artist_plays` "
      "FROM (SELECT STRAIGHT_JOIN `track_artist`.`artist`, SUM(`played`.`plays`) AS "
      "`artist_plays` FROM " +
      playsPerTrackBetween() +
      " JOIN `track_artist` ON `track_artist`.`track` = `played`.`track`"
      " GROUP BY `track_artist`.`artist`"
      " ORDER BY `artist_plays` DESC, `track_artist`.`artist` LIMIT ?) AS `ranked` "
      "JOIN `artists` ON `artists`.`uuid` = `ranked`.`artist` "
      "ORDER BY `ranked`.`artist_plays` DESC, `ranked`.`artist`";
  return statement;
}

const std::string& topTracksBetween() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`track`, true), `tracks`.`name`,"
      " BIN_TO_UUID(`ranked`.`album`, false), `ranked`.`track_plays` "
      "FROM (SELECT STRAIGHT_JOIN `played`.`track`, MIN(" +
      uuidTextOrder("`track_album`.`album`") +
      ") AS `album`, `played`.`plays` * COUNT(*) AS `track_plays` FROM " + playsPerTrackBetween() +
      " JOIN `track_album` ON `track_album`.`track` = `played`.`track`"
      " GROUP BY `played`.`track`, `played`.`plays`"
      " ORDER BY `track_plays` DESC, `played`.`track` LIMIT ?) AS `ranked` "
      "JOIN `tracks` ON `tracks`.`uuid` = `ranked`.`track` "
      "ORDER BY `ranked`.`track_plays` DESC, `ranked`.`track`";
  return statement;
}

// A listen counts once for each album link of its track, as the track chart counts it.
const std::string& topAlbumsBetween() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`album`, true), `albums`.`name`,"
      " `ranked`.`album_plays` "
      "FROM (SELECT STRAIGHT_JOIN `track_album`.`album`, SUM(`played`.`plays`) AS "
      "`album_plays` FROM " +
      playsPerTrackBetween() +
      " JOIN `track_album` ON `track_album`.`track` = `played`.`track`"
      " GROUP BY `track_album`.`album`"
      " ORDER BY `album_plays` DESC, `track_album`.`album` LIMIT ?) AS `ranked` "
      "JOIN `albums` ON `albums`.`uuid` = `ranked`.`album` "
      "ORDER BY `ranked`.`album_plays` DESC, `ranked`.`album`";
  return statement;
}

// Each reads the first `limit` entries of the user's counts in the order of a descending key,
// most plays first and equal counts by key, and the names of those entries alone. The key is
// named: for a user with few entries the optimizer may prefer the primary key and a sort,
// which for a user with many would read them all.
std::string artistsFromCounts(std::string_view limit) {
  return std::string(
             "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`artist`, true), `artists`.`name`,"
             " `ranked`.`plays` "
             "FROM (SELECT STRAIGHT_JOIN `user_artist_plays`.`artist`, `user_artist_plays`.`plays`"
             " FROM ") +
         kUserKey +
         " JOIN `user_artist_plays` FORCE INDEX (`user_artist_plays_chart`)"
         " ON `user_artist_plays`.`user` = `who`.`key`"
         " ORDER BY `user_artist_plays`.`plays` DESC, `user_artist_plays`.`artist` LIMIT " +
         std::string(limit) +
         ") AS `ranked` "
         "JOIN `artists` ON `artists`.`uuid` = `ranked`.`artist` "
         "ORDER BY `ranked`.`plays` DESC, `ranked`.`artist`";
}

// A track without an album has no chart plays and no entry, as in the joined count.
std::string tracksFromCounts(std::string_view limit) {
  return std::string(
             "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`track`, true), `tracks`.`name`,"
             " BIN_TO_UUID((SELECT MIN(") +
         uuidTextOrder("`track_album`.`album`") +
         ") FROM `track_album` WHERE `track_album`.`track` = `ranked`.`track`), false),"
         " `ranked`.`chart_plays` "
         "FROM (SELECT STRAIGHT_JOIN `user_track_plays`.`track`, `user_track_plays`.`chart_plays`"
         " FROM " +
         kUserKey +
         " JOIN `user_track_plays` FORCE INDEX (`user_track_plays_chart`)"
         " ON `user_track_plays`.`user` = `who`.`key` AND `user_track_plays`.`chart_plays` > 0"
         " ORDER BY `user_track_plays`.`chart_plays` DESC, `user_track_plays`.`track` LIMIT " +
         std::string(limit) +
         ") AS `ranked` "
         "JOIN `tracks` ON `tracks`.`uuid` = `ranked`.`track` "
         "ORDER BY `ranked`.`chart_plays` DESC, `ranked`.`track`";
}

std::string albumsFromCounts(std::string_view limit) {
  return std::string(
             "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`album`, true), `albums`.`name`,"
             " `ranked`.`plays` "
             "FROM (SELECT STRAIGHT_JOIN `user_album_plays`.`album`, `user_album_plays`.`plays`"
             " FROM ") +
         kUserKey +
         " JOIN `user_album_plays` FORCE INDEX (`user_album_plays_chart`)"
         " ON `user_album_plays`.`user` = `who`.`key`"
         " ORDER BY `user_album_plays`.`plays` DESC, `user_album_plays`.`album` LIMIT " +
         std::string(limit) +
         ") AS `ranked` "
         "JOIN `albums` ON `albums`.`uuid` = `ranked`.`album` "
         "ORDER BY `ranked`.`plays` DESC, `ranked`.`album`";
}

const std::string& topArtistsAllTime() {
  static const std::string statement = artistsFromCounts("?");
  return statement;
}
const std::string& topTracksAllTime() {
  static const std::string statement = tracksFromCounts("?");
  return statement;
}
const std::string& topAlbumsAllTime() {
  static const std::string statement = albumsFromCounts("?");
  return statement;
}

const std::string& topArtistsInPeriod() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`artist`, true), `artists`.`name`,"
      " `ranked`.`plays` FROM " +
      periodCounts("user_period_artist_counts", "artist") +
      "JOIN `artists` ON `artists`.`uuid` = `ranked`.`artist` "
      "ORDER BY `ranked`.`plays` DESC, `ranked`.`artist`";
  return statement;
}

const std::string& topTracksInPeriod() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`track`, true), `tracks`.`name`,"
      " BIN_TO_UUID((SELECT MIN(" +
      uuidTextOrder("`track_album`.`album`") +
      ") FROM `track_album` WHERE `track_album`.`track` = `ranked`.`track`), false),"
      " `ranked`.`plays` FROM " +
      periodCounts("user_period_track_counts", "track") +
      "JOIN `tracks` ON `tracks`.`uuid` = `ranked`.`track` "
      "ORDER BY `ranked`.`plays` DESC, `ranked`.`track`";
  return statement;
}

const std::string& topAlbumsInPeriod() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`album`, true), `albums`.`name`,"
      " `ranked`.`plays` FROM " +
      periodCounts("user_period_album_counts", "album") +
      "JOIN `albums` ON `albums`.`uuid` = `ranked`.`album` "
      "ORDER BY `ranked`.`plays` DESC, `ranked`.`album`";
  return statement;
}

// A day, an hour or a quarter hour is one row however many listens it holds, so a bucket
// costs its whole days, the hours at its edges and, in zones whose midnight falls inside an
// hour, a few quarter hours.
const std::string& listensPerUnit() {
  static const std::string statement = unitArm("0", "user_day_counts", "day", 1) + " UNION ALL " +
                                       unitArm("1", "user_hour_counts", "hour", kUnitRanges) +
                                       " UNION ALL " +
                                       unitArm("2", "user_slot_counts", "slot", kUnitRanges);
  return statement;
}

const std::string& listensPerSlot() {
  static const std::string statement = unitArm("2", "user_slot_counts", "slot", 1);
  return statement;
}

}  // namespace tunelark::reads::sql
