#include "reads/read_statements.h"

namespace tunelark::reads::sql {

std::string uuidTextOrder(std::string_view column) {
  std::string c(column);
  return "CONCAT(SUBSTRING(" + c + ", 5, 4), SUBSTRING(" + c + ", 3, 2), SUBSTRING(" + c +
         ", 1, 2), SUBSTRING(" + c + ", 9, 8))";
}

// The index is named because the server plans a re-used prepared statement anew: for a user
// who holds a large share of the listens, a later execution on the same connection turned to
// a scan of the whole table (10,000,000 rows read for a count of 1,000,000) while the first
// execution read the index alone.
const std::string& scrobbleCount() {
  static const std::string statement =
      "SELECT COUNT(*) FROM `scrobbles` FORCE INDEX (`scrobbles_user_created_at`) "
      "WHERE `user` = UUID_TO_BIN(?, true)";
  return statement;
}

// The newest `limit` listens that yield at least one item are picked first, on the index
// (user, created_at) read backwards, and only they are joined with their albums: each gives
// one item or more, so the first `limit` items are among them. Joining and grouping all of a
// user's listens before sorting would cost time in proportion to the whole history. No GROUP
// BY is needed: (track, album) is the key of track_album, so a listen meets each album once,
// and the correlated subquery names exactly one artist. The statement is therefore valid
// with ONLY_FULL_GROUP_BY on or off. BIN_TO_UUID runs on the answered rows only.
const std::string& history() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`listen`.`uuid`, true), `listen`.`created_at`, "
      "BIN_TO_UUID(`artists`.`uuid`, true), `artists`.`name`, `albums`.`name`, "
      "BIN_TO_UUID(`tracks`.`uuid`, true), `tracks`.`name`, `listen`.`source` "
      "FROM ("
      " SELECT STRAIGHT_JOIN `scrobbles`.`uuid`, `scrobbles`.`created_at`, `scrobbles`.`track`,"
      " `scrobbles`.`source` FROM (SELECT UUID_TO_BIN(?, true) AS `key`) AS `who`"
      " JOIN `scrobbles` ON `scrobbles`.`user` = `who`.`key`"
      " JOIN `users` ON `users`.`uuid` = `scrobbles`.`user`"
      " JOIN `tracks` ON `tracks`.`uuid` = `scrobbles`.`track`"
      " WHERE (SELECT `track_artist`.`artist` FROM `track_artist`"
      " JOIN `artists` ON `artists`.`uuid` = `track_artist`.`artist`"
      " WHERE `track_artist`.`track` = `scrobbles`.`track` LIMIT 1) IS NOT NULL"
      " AND (SELECT `track_album`.`album` FROM `track_album`"
      " JOIN `albums` ON `albums`.`uuid` = `track_album`.`album`"
      " WHERE `track_album`.`track` = `scrobbles`.`track` LIMIT 1) IS NOT NULL"
      " ORDER BY `scrobbles`.`created_at` DESC, `scrobbles`.`uuid` DESC LIMIT ?"
      ") AS `listen` "
      "JOIN `tracks` ON `tracks`.`uuid` = `listen`.`track` "
      "JOIN `track_album` ON `track_album`.`track` = `listen`.`track` "
      "JOIN `albums` ON `albums`.`uuid` = `track_album`.`album` "
      "JOIN `artists` ON `artists`.`uuid` = ("
      " SELECT `track_artist`.`artist` FROM `track_artist`"
      " JOIN `artists` AS `linked` ON `linked`.`uuid` = `track_artist`.`artist`"
      " WHERE `track_artist`.`track` = `listen`.`track`"
      " ORDER BY " +
      uuidTextOrder("`track_artist`.`artist`") +
      " LIMIT 1) "
      "ORDER BY `listen`.`created_at` DESC, `listen`.`uuid` DESC, " +
      uuidTextOrder("`track_album`.`album`") + " LIMIT ?";
  return statement;
}

namespace {

// A key given as text, converted once. On MariaDB, UUID_TO_BIN is a stored function, and a
// condition `column = UUID_TO_BIN(?, true)` is evaluated again for every row a grouped
// statement reads (microseconds each); a one-row derived table is a constant for the join.
constexpr const char* kUserKey = "(SELECT UUID_TO_BIN(?, true) AS `key`) AS `who`";
constexpr const char* kTrackKey = "(SELECT UUID_TO_BIN(?, true) AS `key`) AS `which`";

// The user's plays per track, read from the index (user, track) alone. The charts rank these
// groups using the link tables' keys only and read names for the 14 answered rows, so the
// cost follows the number of distinct tracks the user played, with no catalogue row read per
// group. STRAIGHT_JOIN keeps the optimizer from starting at the link tables, which it may
// estimate smaller than the user's history. Links are written together with the rows they
// join, so ranking on them alone drops no entry.
std::string playsPerTrack() {
  return std::string("(SELECT STRAIGHT_JOIN `scrobbles`.`track`, COUNT(*) AS `plays` FROM ") +
         kUserKey +
         " JOIN `scrobbles` ON `scrobbles`.`user` = `who`.`key`"
         " GROUP BY `scrobbles`.`track`) AS `played`";
}

}  // namespace

// Every column of the chart statements is grouped or aggregated, so they run with
// ONLY_FULL_GROUP_BY on or off. Equal counts are ordered by key.
const std::string& topArtists() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`artist`, true), `artists`.`name`,"
      " `ranked`.`artist_plays` "
      "FROM (SELECT STRAIGHT_JOIN `track_artist`.`artist`, SUM(`played`.`plays`) AS "
      "`artist_plays` FROM " +
      playsPerTrack() +
      " JOIN `track_artist` ON `track_artist`.`track` = `played`.`track`"
      " GROUP BY `track_artist`.`artist`"
      " ORDER BY `artist_plays` DESC, `track_artist`.`artist` LIMIT 14) AS `ranked` "
      "JOIN `artists` ON `artists`.`uuid` = `ranked`.`artist` "
      "ORDER BY `ranked`.`artist_plays` DESC, `ranked`.`artist`";
  return statement;
}

// Every album link of a track adds its scrobbles once more, as a plain join of scrobbles with
// track_album would count them.
const std::string& topTracks() {
  static const std::string statement =
      "SELECT STRAIGHT_JOIN BIN_TO_UUID(`ranked`.`track`, true), `tracks`.`name`,"
      " BIN_TO_UUID(`ranked`.`album`, false), `ranked`.`track_plays` "
      "FROM (SELECT STRAIGHT_JOIN `played`.`track`, MIN(" +
      uuidTextOrder("`track_album`.`album`") +
      ") AS `album`, `played`.`plays` * COUNT(*) AS `track_plays` FROM " + playsPerTrack() +
      " JOIN `track_album` ON `track_album`.`track` = `played`.`track`"
      " GROUP BY `played`.`track`, `played`.`plays`"
      " ORDER BY `track_plays` DESC, `played`.`track` LIMIT 14) AS `ranked` "
      "JOIN `tracks` ON `tracks`.`uuid` = `ranked`.`track` "
      "ORDER BY `ranked`.`track_plays` DESC, `ranked`.`track`";
  return statement;
}

// Both read the index (track, user) and look each listener up once.
const std::string& listenerCount() {
  static const std::string statement =
      std::string("SELECT STRAIGHT_JOIN COUNT(DISTINCT `scrobbles`.`user`) FROM ") + kTrackKey +
      " JOIN `scrobbles` ON `scrobbles`.`track` = `which`.`key`"
      " JOIN `users` ON `users`.`uuid` = `scrobbles`.`user`";
  return statement;
}

const std::string& topListeners() {
  static const std::string statement =
      std::string(
          "SELECT BIN_TO_UUID(`ranked`.`user`, true), `ranked`.`user_plays`, `ranked`.`username` "
          "FROM (SELECT STRAIGHT_JOIN `scrobbles`.`user`, `users`.`username`,"
          " COUNT(*) AS `user_plays` FROM ") +
      kTrackKey +
      " JOIN `scrobbles` ON `scrobbles`.`track` = `which`.`key`"
      " JOIN `users` ON `users`.`uuid` = `scrobbles`.`user`"
      " GROUP BY `scrobbles`.`user`, `users`.`username`"
      " ORDER BY `user_plays` DESC, `users`.`username` LIMIT ?) AS `ranked` "
      "ORDER BY `ranked`.`user_plays` DESC, `ranked`.`username`";
  return statement;
}

}  // namespace tunelark::reads::sql
