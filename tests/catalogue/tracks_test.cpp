#include "catalogue/tracks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/catalogue_fixture.h"
#include "http/json.h"

namespace tunelark::catalogue {
namespace {

class TracksTest : public CatalogueTest {
 protected:
  std::string artist(const char* name) {
    auto made = insertArtist(name, "", "", "", tx());
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->UUID : "";
  }
  std::string album(const char* name, std::vector<std::string> artists = {}) {
    auto made = insertAlbum(name, "", "", artists, "", tx());
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->UUID : "";
  }
  std::vector<std::pair<std::string, std::string>> links(const char* table, const char* other) {
    auto rows =
        db().query(fmt::format("SELECT BIN_TO_UUID(`track`, true), BIN_TO_UUID(`{}`, true) "
                               "FROM `{}` ORDER BY 1, 2",
                               other, table));
    EXPECT_TRUE(rows.ok());
    std::vector<std::pair<std::string, std::string>> pairs;
    if (rows.ok()) {
      for (const auto& row : rows->rows) pairs.emplace_back(row.text(0), row.text(1));
    }
    return pairs;
  }
};

TEST_F(TracksTest, LookUpOrderIsMusicBrainzIdOrElseSpotifyIdThenNameArtistAndAlbum) {
  std::string a = artist("A"), b = artist("B"), c = artist("C");
  std::string x = album("X"), y = album("Y");
  std::vector<std::string> ab{a, b};
  auto seeded = insertTrack("Song", 200, "mb-song", "", x, ab, tx());
  auto spotify =
      insertTrack("Other Song", 100, "", "sp-other", y, std::vector<std::string>{c}, tx());
  ASSERT_TRUE(seeded.ok() && spotify.ok());
  commit();

  struct Case {
    const char* label;
    const char* name;
    const char* mbid;
    const char* spotifyId;
    std::string album;
    std::vector<std::string> artists;
    std::string matches;  // empty for a new track
  };
  const Case cases[] = {
      {"by MusicBrainz id", "Renamed", "mb-song", "", y, {c}, seeded->UUID},
      {"by Spotify id", "Renamed", "", "sp-other", x, {a}, spotify->UUID},
      {"MusicBrainz miss never tries Spotify", "Renamed", "mb-none", "sp-other", y, {c}, ""},
      {"id miss falls back to name", "Song", "mb-none", "", x, {a}, seeded->UUID},
      {"one shared artist is enough", "Song", "", "", x, {b, c}, seeded->UUID},
      {"name compares without case", "SONG", "", "", x, {b}, seeded->UUID},
      {"other album", "Song", "", "", y, {a}, ""},
      {"no shared artist", "Song", "", "", x, {c}, ""},
      {"no artists matches nothing", "Song", "", "", x, {}, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.label);
    auto track = insertTrack(t.name, 1, t.mbid, t.spotifyId, t.album, t.artists, tx());
    ASSERT_TRUE(track.ok()) << track.error().message;
    if (t.matches.empty()) {
      EXPECT_NE(track->UUID, seeded->UUID);
      EXPECT_NE(track->UUID, spotify->UUID);
      EXPECT_EQ(track->Name, t.name);
    } else {
      EXPECT_EQ(track->UUID, t.matches);
    }
    rollback();
  }
}

TEST_F(TracksTest, MatchedTrackTakesGivenIdentifiersButEmptyOnesChangeNothing) {
  std::string a = artist("A"), x = album("X");
  std::vector<std::string> artists{a};
  auto stored = insertTrack("Song", 200, "mb-1", "", x, artists, tx());
  ASSERT_TRUE(stored.ok());
  auto storedIds = [&] {
    auto row =
        tx().query("SELECT `mbid`, `spotify_id` FROM `tracks` WHERE `uuid` = UUID_TO_BIN(?, true)",
                   {stored->UUID});
    EXPECT_TRUE(row.ok() && row->rows.size() == 1);
    return std::pair{row->rows[0].text(0), row->rows[0].text(1)};
  };

  struct Step {
    const char* mbid;
    const char* spotifyId;
    std::pair<std::string, std::string> after;
  };
  const Step steps[] = {
      {"", "", {"mb-1", ""}},
      {"mb-2", "", {"mb-2", ""}},  // a different id that no row holds replaces the stored one
      {"", "sp-1", {"mb-2", "sp-1"}},
      {"", "", {"mb-2", "sp-1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("mbid '") + step.mbid + "' spotify '" + step.spotifyId + "'");
    auto track = insertTrack("Song", 999, step.mbid, step.spotifyId, x, artists, tx());
    ASSERT_TRUE(track.ok());
    EXPECT_EQ(track->UUID, stored->UUID);
    EXPECT_EQ(storedIds(), step.after);
    if (*step.mbid) {
      EXPECT_EQ(track->MusicBrainzID, step.mbid);
    }
    if (*step.spotifyId) {
      EXPECT_EQ(track->SpotifyID, step.spotifyId);
    }
  }
  auto length = tx().query("SELECT `length` FROM `tracks`");
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length->rows.at(0).text(0), "200");
}

TEST_F(TracksTest, LinksAreWrittenOnlyWhenTheTrackIsCreated) {
  std::string a = artist("A"), b = artist("B"), c = artist("C"), x = album("X");
  auto created = insertTrack("Song", 1, "", "", x, std::vector<std::string>{a, b, a}, tx());
  auto matched = insertTrack("Song", 1, "", "", x, std::vector<std::string>{b, c}, tx());
  auto bare = insertTrack("Relay Song", 1, "", "", x, {}, tx());
  auto bareAgain = insertTrack("Relay Song", 1, "", "", x, {}, tx());
  ASSERT_TRUE(created.ok() && matched.ok() && bare.ok() && bareAgain.ok());
  EXPECT_EQ(matched->UUID, created->UUID);
  EXPECT_NE(bareAgain->UUID, bare->UUID);
  commit();

  std::vector<std::pair<std::string, std::string>> artistLinks{{created->UUID, a},
                                                               {created->UUID, b}};
  std::sort(artistLinks.begin(), artistLinks.end());
  EXPECT_EQ(links("track_artist", "artist"), artistLinks);
  std::vector<std::pair<std::string, std::string>> albumLinks{
      {created->UUID, x}, {bare->UUID, x}, {bareAgain->UUID, x}};
  std::sort(albumLinks.begin(), albumLinks.end());
  EXPECT_EQ(links("track_album", "album"), albumLinks);
}

TEST_F(TracksTest, FailuresCarryTheirFixedTexts) {
  refuseInsertsNamed("tracks", "Refused");
  std::string a = artist("A"), x = album("X");
  std::vector<std::string> artists{a};
  auto unnamed = insertTrack("Refused", 1, "", "", x, artists, tx());
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message, "Failed to insert track");
  auto unlinked = insertTrack("Song", 1, "", "", "not-a-uuid", {}, tx());
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(unlinked.error().message, "Unable to link tracks!");
}

TEST_F(TracksTest, ReadByUuidShowsTheAlbumAndLoadsArtistsAndAlbums) {
  std::string a = artist("A"), b = artist("B");
  auto x = insertAlbum("X", "", "", std::vector<std::string>{a}, "", tx());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(tx().query("UPDATE `albums` SET `desc` = 'liner notes'").ok());
  auto track = insertTrack("Song", 215, "mb-t", "", x->UUID, std::vector<std::string>{a, b}, tx());
  ASSERT_TRUE(track.ok());
  commit();

  auto read = getTrackByUUID(db(), track->UUID);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Desc, "liner notes");
  EXPECT_EQ(read->Img, x->UUID);
  EXPECT_TRUE(read->Artists.empty());
  ASSERT_TRUE(read->loadExtraTrackInfo(db()).ok());
  ASSERT_EQ(read->Artists.size(), 2u);
  std::vector<std::string> names{read->Artists[0].Name, read->Artists[1].Name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(read->Albums.size(), 1u);
  EXPECT_EQ(read->Albums[0].UUID, x->UUID);
  read->Artists.resize(1);
  EXPECT_EQ(http::encodeJson(toJson(*read)),
            R"({"uuid":")" + track->UUID + R"(","name":"Song","length":215,"desc":"liner notes",)" +
                R"("img":")" + x->UUID + R"(","mbid":"mb-t","spotify_id":"",)" +
                R"("artists":[{"uuid":")" + read->Artists[0].UUID + R"(","name":")" +
                read->Artists[0].Name + R"(","desc":"","img":"","mbid":"","spotify_id":""}],)" +
                R"("albums":[{"uuid":")" + x->UUID +
                R"(","name":"X","desc":"liner notes","img":"","mbid":"","spotify_id":""}]})");
}

TEST_F(TracksTest, TrackWithoutAlbumHasEmptyDescImgAndAlbums) {
  auto track = Track{};
  ASSERT_TRUE(insertNewTrack(track, "Loose", 60, "", "", tx()).ok());
  commit();
  auto read = getTrackByUUID(db(), track.UUID);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Desc, "");
  EXPECT_EQ(read->Img, "");
  ASSERT_TRUE(read->loadExtraTrackInfo(db()).ok());
  std::string json = http::encodeJson(toJson(*read));
  EXPECT_NE(json.find(R"("artists":[],"albums":[])"), std::string::npos) << json;
}

TEST_F(TracksTest, ReadByUuidFailuresAreInvalidUuidWithTheCauseOnStandardOutput) {
  struct Case {
    const char* uuid;
    const char* printed;
  };
  const Case cases[] = {
      {"0b1a9c8e-3f4d-4e2a-9b7c-123456789abc", "sql: no rows in result set\n"},
      {"not a uuid", "Incorrect string value: 'not a uuid' for function uuid_to_bin\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto read = getTrackByUUID(db(), c.uuid);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(read.ok()) << c.uuid;
    EXPECT_EQ(read.error().message, "Invalid UUID");
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(TracksTest, MissingLinkedRowsFailTheExtraInfo) {
  std::string a = artist("A"), x = album("X");
  auto track = insertTrack("Song", 1, "", "", x, std::vector<std::string>{a}, tx());
  ASSERT_TRUE(track.ok());
  commit();
  auto read = getTrackByUUID(db(), track->UUID);
  ASSERT_TRUE(read.ok());

  ASSERT_TRUE(db().query("DELETE FROM `albums`").ok());
  Status albums = read->loadExtraTrackInfo(db());
  ASSERT_FALSE(albums.ok());
  EXPECT_EQ(albums.error().message, "Invalid UUID");
  EXPECT_EQ(read->Artists.size(), 1u);
  EXPECT_TRUE(read->Albums.empty());

  ASSERT_TRUE(db().query("DELETE FROM `artists`").ok());
  Status artists = read->getArtistsForTrack(db());
  ASSERT_FALSE(artists.ok());
  EXPECT_EQ(artists.error().message, "Invalid UUID");

  Track garbled;
  garbled.UUID = "not a uuid";
  Status unreadable = garbled.loadExtraTrackInfo(db());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "Failed to fetch track");
}

}  // namespace
}  // namespace tunelark::catalogue
