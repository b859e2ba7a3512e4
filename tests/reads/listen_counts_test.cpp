// The counts kept beside the listens always equal a recount of the listens: after direct
// inserts, ingest transactions from many threads at once, deletions, a transaction that rolls
// back, and one that is repeated after a conflict.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ingest/scrobbles.h"
#include "reads/listen_deletion.h"
#include "reads_fixture.h"
#include "store/transaction_retry.h"

namespace tunelark::reads {
namespace {

class ListenCountsTest : public ReadsTest {
 protected:
  std::string rows(const std::string& sql) {
    auto result = db().query(sql);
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
  void expectCountsEqualARecount(const std::string& when) {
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
        {"user_album_plays",
         "SELECT HEX(`user`), HEX(`album`), `plays` FROM `user_album_plays` ORDER BY 1, 2",
         "SELECT HEX(`s`.`user`), HEX(`l`.`album`), COUNT(*) FROM `scrobbles` AS `s` JOIN "
         "`track_album` AS `l` ON `l`.`track` = `s`.`track` GROUP BY `s`.`user`, `l`.`album` "
         "ORDER BY 1, 2"},
    };
    for (const auto& pair : pairs) {
      EXPECT_EQ(rows(pair.kept), rows(pair.recount)) << pair.table << " " << when;
    }
  }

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
  addScrobbles(bob, tracks[1], 3);
  expectCountsEqualARecount("after direct inserts");

  // Ingests of both users from eight threads at once, with deletions among them.
  std::vector<std::string> doomed;
  for (int i = 0; i < 8; ++i) doomed.push_back(addScrobble(alice, tracks[i % 4], "2024-06-01"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!ingest(t % 2 ? alice : bob, tracks[(t + i) % 4], t * 100 + i).ok()) ++failures;
      }
      auto deleted = deleteScrobble(db(), alice, doomed[t]);
      if (!deleted.ok() || *deleted != Deletion::kDeleted) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  expectCountsEqualARecount("after concurrent ingests and deletions");

  // A transaction that stores a listen and rolls back leaves no count behind; one repeated
  // after a conflict counts its listen once.
  auto rolledBack = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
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
    auto deleted = deleteScrobble(db(), row.text(1), row.text(0));
    ASSERT_TRUE(deleted.ok() && *deleted == Deletion::kDeleted);
  }
  expectCountsEqualARecount("after removing everything");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_artist_plays`"), "0 \n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM `user_track_plays`"), "0 \n");
}

}  // namespace
}  // namespace tunelark::reads
