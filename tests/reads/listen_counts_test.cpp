// The counts kept beside the listens always equal a recount of the listens: after direct
// inserts, ingest transactions from many threads at once, deletions, a transaction that rolls
// back, and one that is repeated after a conflict.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ingest/scrobbles.h"
#include "period_recount.h"
#include "reads/listen_deletion.h"
#include "reads_fixture.h"
#include "store/migrations.h"
#include "store/transaction_retry.h"
#include "support/test_database.h"

namespace tunelark::reads {
namespace {

// Renders a result as text so two queries can be compared whole. Every value is followed by a
// space and every row by a line break, so a single zero reads "0 \n". A failed query records a
// test failure and yields empty text, so two failing queries cannot pass as equal unnoticed.
std::string rows(store::Database& db, const std::string& sql) {
  auto result = db.query(sql);
  EXPECT_TRUE(result.ok()) << sql << ": " << (result.ok() ? "" : result.error().message);
  std::string text;
  if (!result.ok()) return text;
  for (const auto& row : result->rows) {
    for (const auto& value : row.values) text += value.value_or("NULL") + " ";
    text += "\n";
  }
  return text;
}

// Every maintained table beside its recount.
void expectCountsEqualARecount(store::Database& db, const std::string& when) {
  // Both queries of a pair must give the same columns, sorted by the same keys, because only their
  // text is compared. Chart plays are the plays times the albums of the track: 3 plays of a track
  // on two albums give 6, and a track without an album gives 0. The time buckets use FLOOR, so
  // 1969-12-31 00:00:00, at -86400 seconds, is day -1 and hour -24.
  struct Pair {
    const char* table;
    const char* kept;
    const char* recount;
  } pairs[] = {
      {"user_listen_counts", "SELECT HEX(`user`), `listens` FROM `user_listen_counts` ORDER BY 1",
       "SELECT HEX(`user`), COUNT(*) FROM `scrobbles` GROUP BY `user` ORDER BY 1"},
      {"user_track_plays",
       "SELECT HEX(`user`), HEX(`track`), `plays`, `chart_plays` FROM `user_track_plays` "
       "ORDER BY 1, 2",
       "SELECT HEX(`s`.`user`), HEX(`s`.`track`), COUNT(*), COUNT(*) * (SELECT COUNT(*) FROM "
       "`track_album` WHERE `track_album`.`track` = `s`.`track`) FROM `scrobbles` AS `s` "
       "GROUP BY `s`.`user`, `s`.`track` ORDER BY 1, 2"},
      {"user_artist_plays",
       "SELECT HEX(`user`), HEX(`artist`), `plays` FROM `user_artist_plays` ORDER BY 1, 2",
       "SELECT HEX(`s`.`user`), HEX(`l`.`artist`), COUNT(*) FROM `scrobbles` AS `s` JOIN "
       "`track_artist` AS `l` ON `l`.`track` = `s`.`track` GROUP BY `s`.`user`, `l`.`artist` "
       "ORDER BY 1, 2"},
      {"user_slot_counts",
       "SELECT HEX(`user`), `slot`, `listens` FROM `user_slot_counts` ORDER BY 1, 2",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 900) AS "
       "`quarter`, COUNT(*) FROM `scrobbles` GROUP BY 1, 2 ORDER BY 1, 2"},
      {"user_hour_counts",
       "SELECT HEX(`user`), `hour`, `listens` FROM `user_hour_counts` ORDER BY 1, 2",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 3600) AS "
       "`whole_hour`, COUNT(*) FROM `scrobbles` GROUP BY 1, 2 ORDER BY 1, 2"},
      {"user_day_counts",
       "SELECT HEX(`user`), `day`, `listens` FROM `user_day_counts` ORDER BY 1, 2",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 86400) AS "
       "`whole_day`, COUNT(*) FROM `scrobbles` GROUP BY 1, 2 ORDER BY 1, 2"},
      {"user_album_plays",
       "SELECT HEX(`user`), HEX(`album`), `plays` FROM `user_album_plays` ORDER BY 1, 2",
       "SELECT HEX(`s`.`user`), HEX(`l`.`album`), COUNT(*) FROM `scrobbles` AS `s` JOIN "
       "`track_album` AS `l` ON `l`.`track` = `s`.`track` GROUP BY `s`.`user`, `l`.`album` "
       "ORDER BY 1, 2"},
  };
  for (const auto& pair : pairs) {
    // A kept row whose count has fallen to zero fails here, since the recount has no row for it.
    EXPECT_EQ(rows(db, pair.kept), rows(db, pair.recount)) << pair.table << " " << when;
  }
  expectPeriodCountsEqualARecount(db, when);
}

class ListenCountsTest : public ReadsTest {
 protected:
  // This member hides the free function of the same name, so the call needs the reads:: qualifier.
  // The same holds for the method below.
  std::string rows(const std::string& sql) { return reads::rows(db(), sql); }
  void expectCountsEqualARecount(const std::string& when) {
    reads::expectCountsEqualARecount(db(), when);
  }

  // Stores one listen in a transaction of its own, repeated on conflict. The offsets used below
  // run from 0 to 709 seconds, which all fall into one UTC hour, so threads writing for the same
  // user meet on the same hour and day rows.
  Status ingest(const std::string& user, const std::string& track, int second) {
    auto outcome = store::withTransactionRetry(db(), [&](store::Transaction& tx) {
      return ingest::insertScrobble(
          tx, user, track, "jellyfin",
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + second)),
          std::nullopt);
    });
    return outcome.status;
  }
};

// The phases share one database, and each recount covers everything stored so far. The four tracks
// link to one album and one artist, two of each, no album, and no artist, so a listen must add
// one, two or no rows' worth of album and artist plays.
TEST_F(ListenCountsTest, CountsEqualARecountAfterEveryKindOfWrite) {
  std::string alice = addUser("alice");
  std::string bob = addUser("bob");
  std::string band = addArtist("Band");
  std::string guest = addArtist("Guest");
  std::string first = addAlbum("First");
  std::string second = addAlbum("Second");
  std::vector<std::string> tracks = {
      addTrack("Solo", {first}, {band}),
      addTrack("Duet", {first, second}, {band, guest}),
      addTrack("No album", {}, {guest}),
      addTrack("No artist", {second}, {}),
  };
  for (const auto& track : tracks) addScrobbles(alice, track, 5);
  // Three listens of the duet give bob 3 plays of each of its two artists and 3 of each of its two
  // albums.
  addScrobbles(bob, tracks[1], 3);
  // Before 1970 and on both sides of midnight: hours and days counted down, not towards zero.
  for (const char* time : {"1969-12-31 23:59:59.500000", "1969-12-31 00:00:00",
                           "2024-02-29 23:59:59.999999", "2024-03-01 00:00:00"}) {
    addScrobble(bob, tracks[0], time);
  }
  expectCountsEqualARecount("after direct inserts");

  // Ingests of both users from eight threads at once, with deletions among them.
  std::vector<std::string> doomed;
  // Stored before the threads start, one for each thread, so every deletion has a listen of its
  // own to find.
  for (int i = 0; i < 8; ++i) doomed.push_back(addScrobble(alice, tracks[i % 4], "2024-06-01"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!ingest(t % 2 ? alice : bob, tracks[(t + i) % 4], t * 100 + i).ok()) ++failures;
      }
      auto deleted = deleteScrobble(db(), alice, doomed[t]);
      if (!deleted.ok() || *deleted != Deletion::kDeleted) ++failures;
    });
  }
  // The recount needs all threads finished: a listen committed between the two queries of a pair
  // would make them differ.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  expectCountsEqualARecount("after concurrent ingests and deletions");

  // A transaction that stores a listen and rolls back leaves no count behind; one repeated
  // after a conflict counts its listen once.
  auto rolledBack = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    // The insert succeeds inside the transaction, and only the error returned after it causes the
    // rollback, so there are counts to undo.
    auto stored = ingest::insertScrobble(tx, alice, tracks[0], "jellyfin",
                                         std::chrono::system_clock::now(), std::nullopt);
    if (!stored.ok()) return stored;
    return Error{"refused after the insert"};
  });
  EXPECT_FALSE(rolledBack.ok());
  int attempts = 0;
  auto repeated = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto stored = ingest::insertScrobble(tx, bob, tracks[1], "jellyfin",
                                         std::chrono::system_clock::now(), std::nullopt);
    if (!stored.ok()) return stored;
    // The listen is already inserted when the first attempt reports a deadlock, so a count that
    // survived the rollback would end one too high. Attempts are counted only after a successful
    // insert, so a real conflict inside the insert does not disturb the expected 2.
    if (++attempts == 1) return store::databaseError("deadlock", store::kErrorDeadlock);
    return {};
  });
  EXPECT_TRUE(repeated.ok());
  EXPECT_EQ(attempts, 2);
  expectCountsEqualARecount("after a rollback and a repeat");

  // Every listen removed: no count is left.
  auto all =
      db().query("SELECT BIN_TO_UUID(`uuid`, true), BIN_TO_UUID(`user`, true) FROM `scrobbles`");
  ASSERT_TRUE(all.ok());
  for (const auto& row : all->rows) {
    // The second column is the owner and the first the listen; each listen is removed in its
    // owner's name, since another caller would not find it.
    auto deleted = deleteScrobble(db(), row.text(1), row.text(0));
    ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
  }
  expectCountsEqualARecount("after removing everything");
  // COUNT(*) counts rows, not plays, so a row left behind with zero plays would fail.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_artist_plays`"), "0 \n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_track_plays`"), "0 \n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_hour_counts`"), "0 \n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_day_counts`"), "0 \n");
}

// A database that stored listens before the hour and day counts existed gets them, equal to a
// recount, from the migration that adds them; the listens after it are counted as they come.
TEST(ListenCountsMigrationTest, ListensStoredBeforeTheHourAndDayCountsAreCounted) {
  testing::TestDatabase test(false);
  store::Database& db = test.db();
  auto folder = std::filesystem::temp_directory_path() / testing::uniqueName("migrations");
  std::filesystem::create_directories(folder);
  for (const auto& entry : std::filesystem::directory_iterator(TUNELARK_SOURCE_DIR "/migrations")) {
    // The leading digits of the file name are the migration's number: 0007 is copied, 0008 is not.
    // A name without leading digits makes std::stol throw.
    if (std::stol(entry.path().filename().string()) < 8) {
      std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
    }
  }
  store::MigrationReport before = store::applyMigrations(db, folder.string());
  // The folder is removed before the assertion, which would leave the test early and keep it on
  // disk.
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(before.error) << before.error->cause;

  // A failed ASSERT returns only from this lambda, so the test is marked failed but carries on
  // with its next statement.
  auto exec = [&](const std::string& sql) {
    auto done = db.query(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
  };
  // MD5 gives 32 hex digits, hence a 16-byte key that later statements can name again from the
  // same letter.
  exec(
      "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
      "(UNHEX(MD5('a')), 'a', '', 'ta'), (UNHEX(MD5('b')), 'b', '', 'tb')");
  // The track has no artist or album, so its listens add nothing to those counts.
  exec("INSERT INTO `tracks` (`uuid`, `name`) VALUES (UNHEX(MD5('t')), 'T')");
  // Listens every 7 minutes for three days, and a few before 1970, of both users.
  exec(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) "
      "WITH RECURSIVE `n` (`i`) AS (SELECT 1 UNION ALL SELECT `i` + 1 FROM `n` WHERE `i` < 620) "
      "SELECT UNHEX(MD5(CONCAT('s', `i`))), TIMESTAMP('2024-03-30 21:00:00') + INTERVAL 7 * `i` "
      "MINUTE, UNHEX(MD5(IF(`i` % 3 = 0, 'a', 'b'))), UNHEX(MD5('t')), 'navidrome' FROM `n`");
  // Both belong to hour -1 and day -1: -1 and -3600 seconds divided by 3600 round down to -1,
  // while rounding towards zero would put the first into hour 0.
  exec(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) VALUES "
      "(UNHEX(MD5('old1')), '1969-12-31 23:59:59', UNHEX(MD5('a')), UNHEX(MD5('t')), 'x'), "
      "(UNHEX(MD5('old2')), '1969-12-31 23:00:00', UNHEX(MD5('a')), UNHEX(MD5('t')), 'x')");

  store::MigrationReport after = store::applyMigrations(db, TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_FALSE(after.error) << after.error->cause;
  // 620 generated listens and the 2 old ones.
  EXPECT_EQ(rows(db, "SELECT SUM(`listens`) FROM `user_hour_counts`"), "622 \n");
  // The generated listens run from 30 March 21:07 to 2 April 21:20, four days for each of two
  // users, and user a has one more day in 1969: 4 * 2 + 1 = 9.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM `user_day_counts`"), "9 \n");
  expectCountsEqualARecount(db, "after the migration");
  // User b already has listens in this hour and day, so the insert must raise rows that the
  // migration filled.
  exec(
      "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) VALUES "
      "(UNHEX(MD5('new')), '2024-04-02 10:00:00', UNHEX(MD5('b')), UNHEX(MD5('t')), 'x')");
  expectCountsEqualARecount(db, "after a listen stored since");
}

}  // namespace
}  // namespace tunelark::reads
