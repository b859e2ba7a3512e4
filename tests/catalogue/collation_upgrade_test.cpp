// A catalogue made under the older name collation, brought up to date: rows whose names the
// newer collation equates are kept, each still found by its own spelling, while the names it
// tells apart get rows of their own from now on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "store/migrations.h"
#include "support/test_database.h"

namespace tunelark::catalogue {
namespace {

constexpr std::int64_t kVersionBeforeCollation = 3;

// The repository's migrations up to `version`, copied to a folder of the test's own.
class MigrationsUpTo {
 public:
  explicit MigrationsUpTo(std::int64_t version)
      : path_(std::filesystem::temp_directory_path() / testing::uniqueName("migrations")) {
    std::filesystem::create_directories(path_);
    for (const auto& entry :
         std::filesystem::directory_iterator(TUNELARK_SOURCE_DIR "/migrations")) {
      if (std::stoll(entry.path().filename().string()) <= version) {
        std::filesystem::copy_file(entry.path(), path_ / entry.path().filename());
      }
    }
  }
  ~MigrationsUpTo() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(CollationUpgradeTest, RowsWhoseNamesBecomeEqualAreKeptAndEachKeepsItsListens) {
  testing::TestDatabase test(false);
  store::Database& db = test.db();
  {
    MigrationsUpTo older(kVersionBeforeCollation);
    auto report = store::applyMigrations(db, older.path());
    ASSERT_FALSE(report.error) << report.error->cause;
  }
  // Distinct under the older collation, equal under the newer one.
  const char* pairs[][2] = {{"Ørjan", "Orjan"}, {"𝐀lpha", "Alpha"}, {"Æon", "AEON"}};
  const std::string album = "0b6a7a32-9d6e-4a2c-8f0e-2f1d4b8f9a01";
  const std::string artist = "5c1f3e2a-7b4d-4e6f-9a8b-1c2d3e4f5a60";
  std::map<std::string, std::string> artistOf, albumOf, trackOf;
  int n = 0;
  for (const auto& pair : pairs) {
    for (const char* name : pair) {
      std::string suffix = std::to_string(10 + n++);
      artistOf[name] = "00000000-0000-4000-8000-0000000000" + suffix;
      albumOf[name] = "00000000-0000-4000-8000-0000000001" + suffix;
      trackOf[name] = "00000000-0000-4000-8000-0000000002" + suffix;
      for (auto [table, uuid] : {std::pair{"artists", artistOf[name]}, {"albums", albumOf[name]}}) {
        auto inserted = db.query(std::string("INSERT INTO `") + table +
                                     "` (`uuid`, `name`) VALUES (UUID_TO_BIN(?, true), ?)",
                                 {uuid, std::string(name)});
        ASSERT_TRUE(inserted.ok()) << table << " " << name << ": " << inserted.error().message;
      }
      for (const char* sql :
           {"INSERT INTO `tracks` (`uuid`, `name`) VALUES (UUID_TO_BIN(?, true), ?)",
            "INSERT INTO `track_album` VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))",
            "INSERT INTO `track_artist` VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))",
            "INSERT INTO `track_keys` VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), ?, "
            "UUID_TO_BIN(?, true))"}) {
        std::vector<store::SqlParam> params;
        if (std::string_view(sql).find("`tracks`") != std::string_view::npos) {
          params = {trackOf[name], std::string(name)};
        } else if (std::string_view(sql).find("track_keys") != std::string_view::npos) {
          params = {album, artist, std::string(name), trackOf[name]};
        } else {
          params = {
              trackOf[name],
              std::string_view(sql).find("track_album") != std::string_view::npos ? album : artist};
        }
        auto inserted = db.query(sql, params);
        ASSERT_TRUE(inserted.ok()) << sql << " " << name << ": " << inserted.error().message;
      }
    }
  }
  // Merged already under the older collation: one row stands for both.
  ASSERT_TRUE(db.query("INSERT INTO `artists` (`uuid`, `name`) VALUES (UUID_TO_BIN(?, true), ?)",
                       {std::string("00000000-0000-4000-8000-000000000999"), std::string("😀")})
                  .ok());

  auto report = store::applyMigrations(db, TUNELARK_SOURCE_DIR "/migrations");
  ASSERT_FALSE(report.error) << report.error->cause;
  EXPECT_EQ(*store::getDbCount(db, "SELECT COUNT(*) FROM `artists`"), 7);
  EXPECT_EQ(*store::getDbCount(db, "SELECT COUNT(*) FROM `albums`"), 6);
  EXPECT_EQ(*store::getDbCount(db, "SELECT COUNT(*) FROM `track_keys`"), 6);

  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  const std::string artists[] = {artist};
  for (const auto& [name, uuid] : artistOf) {
    auto found = insertArtist(name, "", "", "", *tx);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(found->UUID, uuid) << name;
    auto foundAlbum = insertAlbum(name, "", "", {}, "", *tx);
    ASSERT_TRUE(foundAlbum.ok()) << name;
    EXPECT_EQ(foundAlbum->UUID, albumOf[name]) << name;
    auto foundTrack = insertTrack(name, 1, "", "", album, artists, *tx);
    ASSERT_TRUE(foundTrack.ok()) << name;
    EXPECT_EQ(foundTrack->UUID, trackOf[name]) << name;
  }
  // Another spelling of a kept pair finds one of its rows instead of making a third.
  auto other = insertArtist("ØRJAN", "", "", "", *tx);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->UUID == artistOf["Ørjan"] || other->UUID == artistOf["Orjan"]);
  auto otherTrack = insertTrack("orjan", 1, "", "", album, artists, *tx);
  ASSERT_TRUE(otherTrack.ok()) << otherTrack.error().message;
  EXPECT_TRUE(otherTrack->UUID == trackOf["Ørjan"] || otherTrack->UUID == trackOf["Orjan"]);
  // The merged row stays with its name; the other emoji now gets a row of its own.
  auto grinning = insertArtist("😀", "", "", "", *tx);
  auto cool = insertArtist("😎", "", "", "", *tx);
  ASSERT_TRUE(grinning.ok() && cool.ok());
  EXPECT_EQ(grinning->UUID, "00000000-0000-4000-8000-000000000999");
  EXPECT_NE(cool->UUID, grinning->UUID);
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(*store::getDbCount(db, "SELECT COUNT(*) FROM `artists`"), 8);
}

}  // namespace
}  // namespace tunelark::catalogue
