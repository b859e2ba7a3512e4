// Concurrent first sightings: many transactions meeting the same new artist, album and track
// at once must leave one row of each, through the retry of whole transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/artists.h"
#include "catalogue/catalogue_fixture.h"
#include "catalogue/tracks.h"
#include "store/transaction_retry.h"

namespace tunelark::catalogue {
namespace {

using ConcurrencyTest = CatalogueTest;

// The identifiers that one source delivers, with an empty string where it gives none. The names
// are fixed in storeListen, so all threads meet on the same rows.
struct Listen {
  const char* artistMbid;
  const char* artistSpotifyId;
  const char* albumSpotifyId;
  const char* trackMbid;
  const char* trackSpotifyId;
};

// One listen's catalogue work, as an ingestion parser does it.
Status storeListen(const Listen& listen, store::Transaction& tx, std::string& trackUuid) {
  // The order matters: the album is linked through the artist's UUID, and the track needs both.
  // Each error is returned unchanged, so its code reaches the retry, which decides by it whether
  // to run the work again.
  auto artist =
      insertArtist("Concurrent Artist", listen.artistMbid, listen.artistSpotifyId, "", tx);
  if (!artist) return artist.error();
  std::vector<std::string> artists{artist->UUID};
  auto album = insertAlbum("Concurrent Album", "", listen.albumSpotifyId, artists, "", tx);
  if (!album) return album.error();
  auto track = insertTrack("Concurrent Track", 180, listen.trackMbid, listen.trackSpotifyId,
                           album->UUID, artists, tx);
  if (!track) return track.error();
  // Set only once all three inserts have succeeded. If the transaction is retried, the next
  // successful attempt overwrites it.
  trackUuid = track->UUID;
  return {};
}

TEST_F(ConcurrencyTest, SimultaneousFirstSightingsLeaveOneRowEach) {
  const Listen sources[] = {
      {"", "", "", "", ""},                           // name only
      {"mb-artist", "", "", "mb-track", ""},          // MusicBrainz ids
      {"", "sp-artist", "sp-album", "", "sp-track"},  // Spotify ids
  };
  // How much of the listen is already known: the race moves to the album, then the track.
  enum Known { kNothing, kArtist, kArtistAndAlbum };
  for (const Listen& listen : sources) {
    // Three sources and three states of prior knowledge give nine rounds, each run with eight
    // threads.
    for (Known known : {kNothing, kArtist, kArtistAndAlbum}) {
      SCOPED_TRACE(std::string("artist mbid '") + listen.artistMbid + "' spotify '" +
                   listen.artistSpotifyId + "', known " + std::to_string(known));
      // Each round commits its rows, so without this clearing the next one would find them and
      // there would be no first sighting to race for.
      for (const char* table : {"track_keys", "artists", "albums", "tracks", "album_artist",
                                "track_album", "track_artist"}) {
        ASSERT_TRUE(db().query(std::string("DELETE FROM `") + table + "`").ok());
      }
      if (known != kNothing) {
        auto artist =
            insertArtist("Concurrent Artist", listen.artistMbid, listen.artistSpotifyId, "", tx());
        ASSERT_TRUE(artist.ok());
        if (known == kArtistAndAlbum) {
          // The album is created with its artist, so its link already exists, and the threads must
          // not add a second one.
          ASSERT_TRUE(insertAlbum("Concurrent Album", "", listen.albumSpotifyId,
                                  std::vector<std::string>{artist->UUID}, "", tx())
                          .ok());
        }
        commit();
      }

      constexpr int kThreads = 8;
      // Each thread writes only to the slot of its own index, so the vectors need no lock, and
      // they are read after the joins.
      std::vector<std::string> tracks(kThreads);
      std::vector<std::string> failures(kThreads);
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          // Each thread reports in and then waits until all eight have done so, which makes the
          // transactions start close together instead of one after another.
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          // Eight threads give ten attempts each, which leaves room for a thread that loses
          // several races in a row.
          auto outcome = store::withTransactionRetry(
              db(), [&](store::Transaction& tx) { return storeListen(listen, tx, tracks[i]); },
              kThreads + 2);
          if (!outcome.ok()) failures[i] = outcome.status.error().message;
        });
      }
      for (auto& thread : threads) thread.join();

      for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
      // One distinct value means that all threads ended with the same track. A thread that never
      // stored a UUID would add an empty string and make it two.
      EXPECT_EQ(std::set<std::string>(tracks.begin(), tracks.end()).size(), 1u);
      for (const char* table :
           {"artists", "albums", "tracks", "album_artist", "track_album", "track_artist"}) {
        EXPECT_EQ(count(table), 1) << table;
      }
    }
  }
}

TEST_F(ConcurrencyTest, RetryRepeatsOnlyConflictsAndRollsBackEveryFailedAttempt) {
  struct Case {
    int failingCode;
    int attempts;
    int expectedRuns;
  };
  // The duplicate-key row allows two attempts and the other conflicts three, so the number of runs
  // has to follow the limit that is passed in.
  const Case cases[] = {
      {store::kErrorDeadlock, 3, 3},
      {store::kErrorLockWaitTimeout, 3, 3},
      {store::kErrorDuplicateKey, 2, 2},
      {0, 3, 1},     // an ordinary failure ends at once
      {1406, 3, 1},  // so does any other database error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingCode);
    int runs = 0;
    auto outcome = store::withTransactionRetry(
        db(),
        [&](store::Transaction& tx) -> Status {
          // The counter also goes into the artist's name, so each attempt inserts a different row.
          // An attempt that was not rolled back would therefore show in the final count.
          ++runs;
          auto artist = insertArtist("Attempt " + std::to_string(runs), "", "", "", tx);
          if (!artist) return artist.error();
          // The work fails only after its insert has succeeded, so each attempt leaves a row for
          // the rollback to remove.
          return store::databaseError("work failed", static_cast<unsigned>(c.failingCode));
        },
        c.attempts);
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(outcome.attempts, c.expectedRuns);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.status.error().message, "work failed");
    EXPECT_EQ(outcome.failedStep, store::TransactionStep::kWork);
    EXPECT_EQ(count("artists"), 0);
  }

  int runs = 0;
  auto succeeded = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto artist = insertArtist("Kept", "", "", "", tx);
    if (!artist) return artist.error();
    // The first run reports a deadlock after inserting "Kept" and the second succeeds. Two
    // attempts with a single row show that the first insert was undone.
    return ++runs == 1 ? Status(store::databaseError("collided", store::kErrorDeadlock)) : Status();
  });
  ASSERT_TRUE(succeeded.ok());
  EXPECT_EQ(succeeded.attempts, 2);
  EXPECT_EQ(count("artists"), 1);
}

TEST_F(ConcurrencyTest, CreatingARowAnotherTransactionJustCommittedIsAConflict) {
  auto first = db().begin();
  auto second = db().begin();
  ASSERT_TRUE(first.ok() && second.ok());
  // The second transaction's snapshot starts before the first commits its artist.
  ASSERT_TRUE(getArtistByCol(LookupColumn::kName, "Anything", *second).ok());
  ASSERT_TRUE(insertArtist("Racer", "", "", "", *first).ok());
  ASSERT_TRUE(first->commit().ok());
  // The second transaction's snapshot does not contain "Racer", so its look-up misses and it tries
  // to create the row, which the unique key refuses.
  auto late = insertArtist("Racer", "", "", "", *second);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "Failed to insert artist");
  EXPECT_EQ(late.error().code, store::kErrorDuplicateKey);
  // The conflict counts as retryable because a new transaction takes a new snapshot, in which the
  // committed row can be found.
  EXPECT_TRUE(store::isRetryableError(late.error()));
}

TEST_F(ConcurrencyTest, FillInKeepsAValueWrittenAfterTheSnapshot) {
  ASSERT_TRUE(insertArtist("Slowdive", "", "sp-slowdive", "", tx()).ok());
  commit();
  auto listen = db().begin();
  ASSERT_TRUE(listen.ok());
  // This read fixes the snapshot while the image is still empty. The update below goes through the
  // database handle, outside this transaction.
  ASSERT_TRUE(getArtistByCol(LookupColumn::kName, "Slowdive", *listen).ok());
  // The artwork import marks the row while the listen's transaction is open.
  ASSERT_TRUE(db().query("UPDATE `artists` SET `img` = 'pending'").ok());
  // The snapshot still shows an empty image, so filling it in on that evidence alone would replace
  // "pending". The value current at the time of the write has to decide.
  auto artist = insertArtist("Slowdive", "", "sp-slowdive", "https://i.scdn.co/image/s", *listen);
  ASSERT_TRUE(artist.ok());
  ASSERT_TRUE(listen->commit().ok());
  auto stored = getArtistByUUID(db(), artist->UUID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Img, "pending");
}

}  // namespace
}  // namespace tunelark::catalogue
