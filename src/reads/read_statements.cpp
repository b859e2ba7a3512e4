#include "reads/read_statements.h"

#include "reads/page_statements.h"

namespace tunelark::reads::sql {

std::string uuidTextOrder(std::string_view column) {
  std::string c(column);
  return "CONCAT(SUBSTRING(" + c + ", 5, 4), SUBSTRING(" + c + ", 3, 2), SUBSTRING(" + c +
         ", 1, 2), SUBSTRING(" + c + ", 9, 8))";
}

// Kept beside the listens (migration 0005); a user without listens has no row.
const std::string& scrobbleCount() {
  static const std::string statement =
      "SELECT COALESCE((SELECT `listens` FROM `user_listen_counts` "
      "WHERE `user` = UUID_TO_BIN(?, true)), 0)";
  return statement;
}

// The newest `limit` listens that yield at least one item are picked first, on the index
// (user, created_at) read backwards, and only they are joined with their albums: each gives
// one item or more, so the first `limit` items are among them. Joining and grouping all of a
// user's listens before sorting would cost time in proportion to the whole history. No GROUP
// BY is needed: (track, album) is the key of track_album, so a listen meets each album once,
// and the correlated subquery names exactly one artist. The statement is therefore valid
// with ONLY_FULL_GROUP_BY on or off. BIN_TO_UUID runs on the answered rows only.
std::string historyItems(std::string_view scrobblesJoin, std::string_view cursor) {
  return std::string(
             "SELECT STRAIGHT_JOIN BIN_TO_UUID(`listen`.`uuid`, true), `listen`.`created_at`, "
             "BIN_TO_UUID(`artists`.`uuid`, true), `artists`.`name`, `albums`.`name`, "
             "BIN_TO_UUID(`tracks`.`uuid`, true), `tracks`.`name`, `listen`.`source` "
             "FROM ("
             " SELECT STRAIGHT_JOIN `scrobbles`.`uuid`, `scrobbles`.`created_at`,"
             " `scrobbles`.`track`, `scrobbles`.`source`"
             " FROM (SELECT UUID_TO_BIN(?, true) AS `key`) AS `who` ") +
         std::string(scrobblesJoin) +
         " JOIN `users` ON `users`.`uuid` = `scrobbles`.`user`"
         " JOIN `tracks` ON `tracks`.`uuid` = `scrobbles`.`track`"
         " WHERE " +
         std::string(cursor) +
         "(SELECT `track_artist`.`artist` FROM `track_artist`"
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
}

const std::string& history() {
  static const std::string statement =
      historyItems("JOIN `scrobbles` ON `scrobbles`.`user` = `who`.`key`", "");
  return statement;
}

namespace {

// A key given as text, converted once. On MariaDB, UUID_TO_BIN is a stored function, and a
// condition `column = UUID_TO_BIN(?, true)` is evaluated again for every row a grouped
// statement reads (microseconds each); a one-row derived table is a constant for the join.
constexpr const char* kTrackKey = "(SELECT UUID_TO_BIN(?, true) AS `key`) AS `which`";

}  // namespace

// From the maintained counts: the first 14 entries of a descending key, and their names.
const std::string& topArtists() {
  static const std::string statement = artistsFromCounts("14");
  return statement;
}

const std::string& topTracks() {
  static const std::string statement = tracksFromCounts("14");
  return statement;
}

std::string listedListenerJoin(std::string_view table) {
  return " JOIN `users` ON `users`.`uuid` = `" + std::string(table) +
         "`.`user` AND `users`.`visibility` = 'public'";
}

// Both read the track's rows of the maintained per-user counts, one per listener.
const std::string& listenerCount() {
  static const std::string statement =
      std::string("SELECT STRAIGHT_JOIN COUNT(*) FROM ") + kTrackKey +
      " JOIN `user_track_plays` ON `user_track_plays`.`track` = `which`.`key`" +
      listedListenerJoin("user_track_plays");
  return statement;
}

const std::string& topListeners() {
  static const std::string statement =
      std::string(
          "SELECT BIN_TO_UUID(`ranked`.`user`, true), `ranked`.`user_plays`, `ranked`.`username` "
          "FROM (SELECT STRAIGHT_JOIN `user_track_plays`.`user`, `users`.`username`,"
          " `user_track_plays`.`plays` AS `user_plays` FROM ") +
      kTrackKey + " JOIN `user_track_plays` ON `user_track_plays`.`track` = `which`.`key`" +
      listedListenerJoin("user_track_plays") +
      " ORDER BY `user_plays` DESC, `users`.`username` LIMIT ?) AS `ranked` "
      "ORDER BY `ranked`.`user_plays` DESC, `ranked`.`username`";
  return statement;
}

}  // namespace tunelark::reads::sql
