// Insert-or-match called again and again while the catalogue changes in the ways the service
// changes it (rows created, ids filled in or replaced, transactions rolled back): every call
// must match the row the database holds now, never one it held before or never kept. A cache
// of look-ups put in front of the database must keep these answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/artists.h"
#include "catalogue/catalogue_fixture.h"

namespace tunelark::catalogue {
namespace {

using RematchTest = CatalogueTest;

enum class Ending { kCommit, kRollback };
constexpr int kNewRow = -1;

std::int64_t rowsWithUuid(store::Database& db, const std::string& table, const std::string& uuid) {
  auto counted = store::getDbCount(
      db, "SELECT COUNT(*) FROM `" + table + "` WHERE `uuid` = UUID_TO_BIN(?, true)",
      std::vector<store::SqlParam>{uuid});
  return counted.ok() ? *counted : -1;
}

TEST_F(RematchTest, ArtistMatchesAreTheDatabasesAfterEveryChange) {
  struct Step {
    const char* name;
    const char* mbid;
    const char* spotifyId;
    Ending ending;
    int sameAs;  // the step whose row this one must match, or kNewRow
  };
  const Step steps[] = {
      {"Low", "mb-low", "", Ending::kCommit, kNewRow},
      {"Low", "mb-low", "", Ending::kCommit, 0},
      {"low", "mb-low", "", Ending::kCommit, 0},
      // A row created by a transaction that rolled back exists nowhere.
      {"Slowdive", "mb-slowdive", "", Ending::kRollback, kNewRow},
      {"Slowdive", "mb-slowdive", "", Ending::kCommit, kNewRow},
      {"Slowdive", "mb-slowdive", "", Ending::kCommit, 4},
      // Found by name with an id of its own: the given id still names no artist.
      {"Mogwai", "mb-mogwai", "", Ending::kCommit, kNewRow},
      {"Mogwai", "mb-other", "", Ending::kCommit, 6},
      {"Other", "mb-other", "", Ending::kCommit, kNewRow},
      {"Other", "mb-other", "", Ending::kCommit, 8},
      // Filled in by name: the id now names that row.
      {"Cocteau Twins", "", "", Ending::kCommit, kNewRow},
      {"Cocteau Twins", "mb-cocteau", "", Ending::kCommit, 10},
      {"Anything", "mb-cocteau", "", Ending::kCommit, 10},
      // A Spotify id to fill in is written, also for a row matched before.
      {"Low", "mb-low", "sp-low", Ending::kCommit, 0},
  };
  std::vector<std::string> uuids;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << ": " << step.name << " " << step.mbid);
    auto artist = insertArtist(step.name, step.mbid, step.spotifyId, "", tx());
    ASSERT_TRUE(artist.ok()) << artist.error().message;
    uuids.push_back(artist->UUID);
    if (step.ending == Ending::kCommit) {
      commit();
    } else {
      rollback();
    }
    const std::int64_t expectedRows = step.ending == Ending::kCommit ? 1 : 0;
    EXPECT_EQ(rowsWithUuid(db(), "artists", artist->UUID), expectedRows);
    if (step.sameAs == kNewRow) {
      for (size_t earlier = 0; earlier < i; ++earlier) EXPECT_NE(artist->UUID, uuids[earlier]);
    } else {
      EXPECT_EQ(artist->UUID, uuids[static_cast<size_t>(step.sameAs)]);
    }
  }
  EXPECT_EQ(getArtistByCol(LookupColumn::kMbid, "mb-low", tx())->SpotifyID, "sp-low");
  EXPECT_EQ(count("artists"), 5);
}

// Album identifiers follow the latest source, so what an id found once it may not find later.
TEST_F(RematchTest, AlbumMatchesFollowReplacedIds) {
  struct Step {
    const char* name;
    const char* mbid;
    int sameAs;
  };
  const Step steps[] = {
      {"Souvlaki", "mb-1", kNewRow},  {"Souvlaki", "mb-1", 0},
      {"Souvlaki", "mb-2", 0},                                  // replaces mb-1
      {"Pygmalion", "mb-1", kNewRow}, {"Souvlaki", "mb-1", 3},  // mb-1 is Pygmalion's now
  };
  std::vector<std::string> uuids;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << ": " << step.name << " " << step.mbid);
    auto album = insertAlbum(step.name, step.mbid, "", {}, "", tx());
    ASSERT_TRUE(album.ok()) << album.error().message;
    uuids.push_back(album->UUID);
    commit();
    if (step.sameAs == kNewRow) {
      for (size_t earlier = 0; earlier < i; ++earlier) EXPECT_NE(album->UUID, uuids[earlier]);
    } else {
      EXPECT_EQ(album->UUID, uuids[static_cast<size_t>(step.sameAs)]);
    }
  }
}

}  // namespace
}  // namespace tunelark::catalogue
