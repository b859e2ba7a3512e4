/*
 * Checks how artists and albums are found, created and updated on insert, and how they are read
 * back and written as JSON. Two table-driven tests run the same cases over both kinds by
 * flattening each record to one common shape, while the others call the catalogue functions
 * directly. Inserts run in the fixture's transaction, which begins on first use. A test commits it
 * when later reads go through the plain connection, and rolls it back to clear what a single case
 * wrote.
 */
#include "catalogue/artists.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue_fixture.h"
#include "http/json.h"

namespace tunelark::catalogue {
namespace {

// Artists and albums share their look-up order; the tests run both through this adapter.
struct Entry {
  std::string uuid, name, mbid, spotifyId, img;
};

// Works for any record with these five members. The values are matched to Entry by position and
// are all strings, so a swapped pair would compile and only show up as failing tests.
template <class Record>
Entry entryOf(const Record& record) {
  return {record.UUID, record.Name, record.MusicBrainzID, record.SpotifyID, record.Img};
}

// Insert passes an error on to the test, while byName dereferences its result at once and so is
// meant for rows known to exist.
struct Kind {
  const char* label;
  std::function<Result<Entry>(std::string_view, std::string_view, std::string_view,
                              std::string_view, store::Transaction&)>
      insert;
  std::function<Entry(std::string_view, store::Transaction&)> byName;
};

std::vector<Kind> kinds() {
  return {
      {"artist",
       [](auto name, auto mbid, auto spotifyId, auto img, auto& tx) -> Result<Entry> {
         auto artist = insertArtist(name, mbid, spotifyId, img, tx);
         if (!artist) return artist.error();
         return entryOf(*artist);
       },
       [](auto name, auto& tx) { return entryOf(*getArtistByCol(LookupColumn::kName, name, tx)); }},
      {"album",
       [](auto name, auto mbid, auto spotifyId, auto img, auto& tx) -> Result<Entry> {
         // The empty list means that albums made through this adapter are linked to no artist.
         auto album = insertAlbum(name, mbid, spotifyId, {}, img, tx);
         if (!album) return album.error();
         return entryOf(*album);
       },
       [](auto name, auto& tx) { return entryOf(*getAlbumByCol(LookupColumn::kName, name, tx)); }},
  };
}

using ArtistsTest = CatalogueTest;

TEST_F(ArtistsTest, LookUpOrderIsMusicBrainzIdOrElseSpotifyIdThenName) {
  struct Case {
    const char* name;
    const char* mbid;
    const char* spotifyId;
    const char* matches;  // the seeded row's name, or nullptr for a new row
  };
  // The fourth row gives Alpha's Spotify id "s1" together with the name Beta. Getting Beta back
  // shows that the Spotify id was passed over once a MusicBrainz id had been given.
  const Case cases[] = {
      {"Other", "m1", "", "Alpha"},    // by MusicBrainz id, whatever the name
      {"Other", "", "s2", "Beta"},     // by Spotify id when no MusicBrainz id is given
      {"Gamma", "mx", "", "Gamma"},    // a missed id falls back to the name
      {"Beta", "mx", "s1", "Beta"},    // a missed MusicBrainz id never tries the Spotify id
      {"Other", "mx", "s2", nullptr},  // ... so a row holding the Spotify id is not found
      {"Other", "", "sx", nullptr},   {"Gamma", "", "", "Gamma"},
      {"gAMMA", "", "", "Gamma"},  // names compare without regard to case
      {"", "", "", nullptr},       // an empty name is a name like any other
  };
  for (const Kind& kind : kinds()) {
    // Alpha holds both identifiers, Beta only a Spotify id and Gamma only its name, so each step
    // of the look-up has a row that it can hit.
    for (auto [name, mbid, spotifyId] :
         {std::tuple{"Alpha", "m1", "s1"}, std::tuple{"Beta", "", "s2"},
          std::tuple{"Gamma", "", ""}}) {
      ASSERT_TRUE(kind.insert(name, mbid, spotifyId, "", tx()).ok());
    }
    // The seeded rows are committed so that the rollback after each case undoes that case alone.
    commit();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.label) + " name=" + c.name + " mbid=" + c.mbid +
                   " spotify=" + c.spotifyId);
      auto entry = kind.insert(c.name, c.mbid, c.spotifyId, "", tx());
      ASSERT_TRUE(entry.ok()) << entry.error().message;
      if (c.matches) {
        EXPECT_EQ(entry->uuid, kind.byName(c.matches, tx()).uuid);
        // The stored name must come back, not the given one: "Other" with "m1" returns "Alpha",
        // and "gAMMA" returns "Gamma".
        EXPECT_EQ(entry->name, c.matches);
      } else {
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->mbid, c.mbid);
        EXPECT_EQ(entry->spotifyId, c.spotifyId);
      }
      // Without this, the "Other" row created by the fifth case would be found by name in the
      // sixth, which expects a new row. Identifiers filled into the seeded rows would stay behind
      // as well.
      rollback();
    }
  }
}

TEST_F(ArtistsTest, ArtistsFillInIdentifiersWhileAlbumsReplaceThem) {
  struct Case {
    const char* stored;
    const char* given;
    const char* artistAfter;
    const char* albumAfter;
  };
  // Only the second row separates the two rules: with "A" stored and "B" given, an artist keeps
  // "A" and an album takes "B". The third row shows that an empty value erases nothing in either
  // kind.
  const Case cases[] = {
      {"", "A", "A", "A"},
      {"A", "B", "A", "B"},
      {"A", "", "A", "A"},
      {"A", "A", "A", "A"},
  };
  enum Field { kMbid, kSpotifyId, kImg };
  for (const Kind& kind : kinds()) {
    for (Field field : {kMbid, kSpotifyId, kImg}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.label) + " field " + std::to_string(field) + " stored '" +
                     c.stored + "' given '" + c.given + "'");
        // Puts the value into the one field under test and leaves the other two empty. With
        // kSpotifyId under test and "A" stored, the insert receives "", "A" and "".
        auto value = [&](Field f, const char* v) { return f == field ? v : ""; };
        ASSERT_TRUE(kind.insert("Name", value(kMbid, c.stored), value(kSpotifyId, c.stored),
                                value(kImg, c.stored), tx())
                        .ok());
        // The second insert can still reach the row when the identifiers differ: a stored "A" is
        // missed by a given "B", and the look-up then falls back to "Name".
        auto entry = kind.insert("Name", value(kMbid, c.given), value(kSpotifyId, c.given),
                                 value(kImg, c.given), tx());
        ASSERT_TRUE(entry.ok()) << entry.error().message;
        // The image follows the fill-in rule for both.
        std::string expected =
            (field == kImg || kind.label == std::string("artist")) ? c.artistAfter : c.albumAfter;
        // The row is read again because the returned record and the stored row could disagree if
        // only one of them were updated.
        Entry stored = kind.byName("Name", tx());
        EXPECT_EQ(stored.uuid, entry->uuid);
        // All three fields are compared each time, so a value written into the wrong column is
        // caught: the two fields not under test must stay empty.
        for (auto [got, f] :
             {std::pair{&Entry::mbid, kMbid}, std::pair{&Entry::spotifyId, kSpotifyId},
              std::pair{&Entry::img, kImg}}) {
          std::string want = f == field ? expected : "";
          EXPECT_EQ((*entry).*got, want) << "returned record, field " << f;
          EXPECT_EQ(stored.*got, want) << "stored row, field " << f;
        }
        // Nothing here is committed, so this removes the row and the next case can create "Name"
        // with its own stored value.
        rollback();
      }
    }
  }
}

// The second insert misses on "mb-nils", finds the row by name and stores the identifier in it.
// The third then hits that identifier, although its name differs, and leaves the stored name as it
// was.
TEST_F(ArtistsTest, NameOnlyArtistGainsMusicBrainzIdAndIsThenFoundByIt) {
  auto first = insertArtist("Nils Frahm", "", "", "", tx());
  auto second = insertArtist("Nils Frahm", "mb-nils", "", "", tx());
  auto third = insertArtist("Nils Frahm (DE)", "mb-nils", "", "", tx());
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(second->UUID, first->UUID);
  EXPECT_EQ(third->UUID, first->UUID);
  EXPECT_EQ(third->Name, "Nils Frahm");
  EXPECT_EQ(third->MusicBrainzID, "mb-nils");
}

TEST_F(ArtistsTest, PendingArtworkIsNotOverwrittenByADeliveredImage) {
  auto artist = insertArtist("Low", "", "sp-low", "", tx());
  ASSERT_TRUE(artist.ok());
  // The marker is an ordinary non-empty value in the image column, so the fill-in rule protects
  // it: the address delivered below is dropped because the column is already taken.
  ASSERT_TRUE(artist->updateArtist(UpdateColumn::kImg, "pending", tx()).ok());
  auto again = insertArtist("Low", "", "sp-low", "https://i.scdn.co/image/low", tx());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Img, "pending");
  EXPECT_EQ(getArtistByCol(LookupColumn::kName, "Low", tx())->Img, "pending");
}

TEST_F(ArtistsTest, AlbumIsLinkedToItsArtistsOnlyWhenCreated) {
  auto a = insertArtist("Artist A", "", "", "", tx());
  auto b = insertArtist("Artist B", "", "", "", tx());
  ASSERT_TRUE(a.ok() && b.ok());
  // Artist A is listed twice to show that a repeated artist is accepted and still gives a single
  // link.
  std::vector<std::string> both{a->UUID, b->UUID, a->UUID};
  auto album = insertAlbum("Shared Title", "", "", both, "", tx());
  ASSERT_TRUE(album.ok());
  // This finds the album by its name. Artist B is already linked, so the set of links must come
  // out unchanged.
  auto again = insertAlbum("Shared Title", "", "", std::vector<std::string>{b->UUID}, "", tx());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->UUID, album->UUID);
  auto unlinked = insertAlbum("Relay Album", "", "", {}, "", tx());
  ASSERT_TRUE(unlinked.ok());
  // The query below runs on the database handle, outside the fixture's transaction, so the links
  // have to be committed first.
  commit();

  auto links = db().query(
      "SELECT BIN_TO_UUID(`album`, true), BIN_TO_UUID(`artist`, true) FROM `album_artist`");
  ASSERT_TRUE(links.ok());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : links->rows) pairs.emplace_back(row.text(0), row.text(1));
  // The query has no ORDER BY and the UUIDs differ between runs, so both lists are sorted before
  // they are compared. A doubled link would still show, because vectors keep duplicates.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<std::string, std::string>> expected{{album->UUID, a->UUID},
                                                            {album->UUID, b->UUID}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pairs, expected);
}

TEST_F(ArtistsTest, FailuresCarryTheirFixedTexts) {
  // Both triggers are created before the first call to tx(), so no open transaction has touched
  // the two tables yet.
  refuseInsertsNamed("artists", "Refused");
  refuseInsertsNamed("albums", "Refused");
  auto artist = insertArtist("Refused", "", "", "", tx());
  ASSERT_FALSE(artist.ok());
  EXPECT_EQ(artist.error().message, "Failed to insert artist");
  auto album = insertAlbum("Refused", "", "", {}, "", tx());
  ASSERT_FALSE(album.ok());
  EXPECT_EQ(album.error().message, "Failed to insert album");
  // The trigger lets the name "Album" through, so the failure comes from the malformed artist UUID
  // in the linking step and carries a different text.
  auto unlinked = insertAlbum("Album", "", "", std::vector<std::string>{"not-a-uuid"}, "", tx());
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(unlinked.error().message, "Unable to link albums!");
}

TEST_F(ArtistsTest, RollbackRemovesNewRowsAndLinks) {
  auto artist = insertArtist("Gone", "", "", "", tx());
  ASSERT_TRUE(artist.ok());
  ASSERT_TRUE(
      insertAlbum("Gone Album", "", "", std::vector<std::string>{artist->UUID}, "", tx()).ok());
  rollback();
  EXPECT_EQ(count("artists"), 0);
  EXPECT_EQ(count("albums"), 0);
  EXPECT_EQ(count("album_artist"), 0);
}

TEST_F(ArtistsTest, ReadsByUuidDifferInWhatCountsAsInvalid) {
  auto artist = insertArtist("Björk", "mb-bjork", "", "", tx());
  auto album = insertAlbum("Homogenic", "", "sp-homo", {}, "http://img", tx());
  ASSERT_TRUE(artist.ok() && album.ok());
  commit();

  auto foundArtist = getArtistByUUID(db(), artist->UUID);
  ASSERT_TRUE(foundArtist.ok());
  EXPECT_EQ(foundArtist->Name, "Björk");
  EXPECT_EQ(foundArtist->MusicBrainzID, "mb-bjork");
  auto foundAlbum = getAlbumByUUID(db(), album->UUID);
  ASSERT_TRUE(foundAlbum.ok());
  EXPECT_EQ(foundAlbum->SpotifyID, "sp-homo");
  EXPECT_EQ(foundAlbum->Img, "http://img");

  // A well-formed UUID with no row is an error for both kinds. A malformed one is an error for
  // albums only: for artists the read succeeds with an empty record, so a caller has to look at
  // the UUID as well as at ok().
  const std::string missing = "0b1a9c8e-3f4d-4e2a-9b7c-123456789abc";
  auto missingArtist = getArtistByUUID(db(), missing);
  ASSERT_FALSE(missingArtist.ok());
  EXPECT_EQ(missingArtist.error().message, "Invalid UUID");
  auto garbledArtist = getArtistByUUID(db(), "not a uuid");
  ASSERT_TRUE(garbledArtist.ok());
  EXPECT_EQ(garbledArtist->UUID, "");
  for (const char* uuid : {missing.c_str(), "not a uuid"}) {
    auto read = getAlbumByUUID(db(), uuid);
    ASSERT_FALSE(read.ok()) << uuid;
    EXPECT_EQ(read.error().message, "Invalid UUID") << uuid;
  }
}

TEST_F(ArtistsTest, JsonHasEveryKeyInFieldOrder) {
  Artist artist{"u", "n", "", "i", "m", "s"};
  EXPECT_EQ(http::encodeJson(toJson(artist)),
            R"({"uuid":"u","name":"n","desc":"","img":"i","mbid":"m","spotify_id":"s"})");
  Album album{"u", "<n>", "d", "", "", ""};
  EXPECT_EQ(http::encodeJson(toJson(album)),
            R"({"uuid":"u","name":"\u003cn\u003e","desc":"d","img":"","mbid":"","spotify_id":""})");
}

}  // namespace
}  // namespace tunelark::catalogue
