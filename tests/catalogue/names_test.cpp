// How catalogue names compare and what is stored of them: names that differ only outside the
// Basic Multilingual Plane are different names, case and accents are ignored, and a name
// longer than its column is stored cut at a character boundary instead of refusing the listen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue/artists.h"
#include "catalogue/catalogue_fixture.h"
#include "catalogue/tracks.h"
#include "platform/crypto.h"

namespace tunelark::catalogue {
namespace {

// One way of meeting a name: the UUID of the artist, album or track the name resolves to.
struct Kind {
  const char* label;
  const char* table;
  std::function<Result<std::string>(const std::string&, store::Transaction&)> meet;
};

std::vector<Kind> kinds(const std::string& album, const std::string& artist) {
  return {
      {"artist", "artists",
       [](const std::string& name, store::Transaction& tx) -> Result<std::string> {
         auto found = insertArtist(name, "", "", "", tx);
         if (!found) return found.error();
         return found->UUID;
       }},
      {"album", "albums",
       [](const std::string& name, store::Transaction& tx) -> Result<std::string> {
         auto found = insertAlbum(name, "", "", {}, "", tx);
         if (!found) return found.error();
         return found->UUID;
       }},
      {"track", "tracks",
       [album, artist](const std::string& name, store::Transaction& tx) -> Result<std::string> {
         const std::string artists[] = {artist};
         auto found = insertTrack(name, 180, "", "", album, artists, tx);
         if (!found) return found.error();
         return found->UUID;
       }},
  };
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class NamesTest : public CatalogueTest {
 protected:
  void SetUp() override {
    auto album = insertAlbum("Shared Album", "", "", {}, "", tx());
    auto artist = insertArtist("Shared Artist", "", "", "", tx());
    ASSERT_TRUE(album.ok() && artist.ok());
    album_ = album->UUID;
    artist_ = artist->UUID;
  }

  // The stored name of the row, and its length in characters.
  std::pair<std::string, std::int64_t> stored(const char* table, const std::string& uuid) {
    auto row = tx().query(std::string("SELECT `name`, CHAR_LENGTH(`name`) FROM `") + table +
                              "` WHERE `uuid` = UUID_TO_BIN(?, true)",
                          {uuid});
    EXPECT_TRUE(row.ok() && row->rows.size() == 1) << table;
    if (!row.ok() || row->rows.empty()) return {"", -1};
    return {row->rows[0].text(0), std::stoll(row->rows[0].text(1))};
  }

  std::string album_;
  std::string artist_;
};

TEST_F(NamesTest, NamesAreTheSameOnlyWhenTheyDifferInCaseOrAccentsAlone) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"😀", "😎", false},                 // emoji
      {"Party 🎉", "Party 🎂", false},     // emoji inside a name
      {"𠀀", "𠀁", false},               // CJK Extension B
      {"𝐀𝐁𝐂", "𝐗𝐘𝐙", false},             // mathematical letters
      {"𝐀𝐁𝐁𝐀", "ABBA", true},            // styled letters are the plain ones
      {"Ørjan", "Orjan", true},          // a letter with a stroke is the plain letter
      {"Beyoncé", "Beyonce", true},      // accents
      {"Sigur Rós", "SIGUR ROS", true},  // accents and case
      {"ABBA", "abba", true},            // case
      {"Straße", "STRASSE", true},       // a letter equal to two
      {"東京", "東京", true},
      {"東京", "京都", false},
      {"Café Tacvba", "Cafe Tacuba", false},  // a different letter stays different
  };
  for (const auto& c : cases) {
    for (const auto& kind : kinds(album_, artist_)) {
      auto first = kind.meet(c.first, tx());
      auto second = kind.meet(c.second, tx());
      ASSERT_TRUE(first.ok() && second.ok()) << kind.label << " " << c.first;
      EXPECT_EQ(*first == *second, c.same)
          << kind.label << ": \"" << c.first << "\" and \"" << c.second << "\"";
    }
  }
}

TEST_F(NamesTest, ANameTooLongForItsColumnIsStoredCutAtACharacterBoundary) {
  const std::string emoji = "😀";  // four bytes
  struct Case {
    std::string name;
    std::string storedName;
  } cases[] = {
      {repeated("a", 511), repeated("a", 511)},
      {repeated("b", 512), repeated("b", 512)},
      {repeated("c", 513), repeated("c", 512)},
      {repeated("d", 2000), repeated("d", 512)},
      {repeated(emoji, 600), repeated(emoji, 512)},
      {repeated("e", 511) + emoji + "tail", repeated("e", 511) + emoji},
      {repeated("f", 510) + emoji + emoji + emoji, repeated("f", 510) + emoji + emoji},
      {repeated("g", 300) + repeated("é", 300), repeated("g", 300) + repeated("é", 212)},
  };
  for (const auto& c : cases) {
    for (const auto& kind : kinds(album_, artist_)) {
      auto created = kind.meet(c.name, tx());
      ASSERT_TRUE(created.ok()) << kind.label << " of " << c.name.size()
                                << " bytes: " << created.error().message;
      auto [name, length] = stored(kind.table, *created);
      EXPECT_EQ(name, c.storedName) << kind.label << " of " << c.name.size() << " bytes";
      EXPECT_LE(length, 512);
      // The same long name again finds the row it created.
      auto again = kind.meet(c.name, tx());
      ASSERT_TRUE(again.ok()) << kind.label;
      EXPECT_EQ(*again, *created) << kind.label << " of " << c.name.size() << " bytes";
    }
  }
  // Names that differ only after the cut are one name.
  for (const auto& kind : kinds(album_, artist_)) {
    auto first = kind.meet(repeated("h", 512) + " (live)", tx());
    auto second = kind.meet(repeated("h", 512) + " (remastered)", tx());
    ASSERT_TRUE(first.ok() && second.ok()) << kind.label;
    EXPECT_EQ(*first, *second) << kind.label;
  }
}

TEST_F(NamesTest, AnIdentifierTooLongForItsColumnIsStoredCutAndFoundAgain) {
  const std::string longId = repeated("7", 300);
  auto artist = insertArtist("Long Id Artist", longId, "", "", tx());
  ASSERT_TRUE(artist.ok()) << artist.error().message;
  auto again = insertArtist("Another Name", longId, "", "", tx());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->UUID, artist->UUID);

  auto album = insertAlbum("Long Id Album", "", longId, {}, repeated("i", 1100), tx());
  ASSERT_TRUE(album.ok()) << album.error().message;
  auto albumAgain = insertAlbum("Other Album", "", longId, {}, "", tx());
  ASSERT_TRUE(albumAgain.ok());
  EXPECT_EQ(albumAgain->UUID, album->UUID);

  const std::string artists[] = {artist_};
  auto track = insertTrack("Long Id Track", 1, longId, "", album_, artists, tx());
  ASSERT_TRUE(track.ok()) << track.error().message;
  auto trackAgain = insertTrack("Other Track", 1, longId, "", album_, artists, tx());
  ASSERT_TRUE(trackAgain.ok());
  EXPECT_EQ(trackAgain->UUID, track->UUID);
}

}  // namespace
}  // namespace tunelark::catalogue
