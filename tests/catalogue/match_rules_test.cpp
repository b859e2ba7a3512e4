// The matching rules on their own: the identifier tried first, the candidate taken, and what
// a match writes for each kind of row.
#include "catalogue/match_rules.h"

#include <gtest/gtest.h>

namespace tunelark::catalogue {
namespace {

TEST(MatchRulesTest, TheMusicBrainzIdIsTriedFirstThenTheSpotifyIdThenNone) {
  struct Case {
    const char *mbid, *spotifyId;
    std::optional<IdColumn> column;
    const char* value;
  } cases[] = {
      {"mb", "sp", IdColumn::kMbid, "mb"},
      {"mb", "", IdColumn::kMbid, "mb"},
      {"", "sp", IdColumn::kSpotifyId, "sp"},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto lookup = idLookup(c.mbid, c.spotifyId);
    ASSERT_EQ(lookup.has_value(), c.column.has_value()) << c.mbid << "/" << c.spotifyId;
    if (!lookup) continue;
    EXPECT_EQ(lookup->column, *c.column);
    EXPECT_EQ(lookup->value, c.value);
  }
}

TEST(MatchRulesTest, AMatchFillsInArtistsAndReplacesTheIdentifiersOfAlbumsAndTracks) {
  using F = MatchField;
  struct Case {
    RowKind kind;
    MatchValues stored, given;
    std::vector<MatchField> written;
  } cases[] = {
      // Stored empty, given A: every kind takes it.
      {RowKind::kArtist, {"", "", ""}, {"m", "s", "i"}, {F::kMbid, F::kSpotifyId, F::kImg}},
      {RowKind::kAlbum, {"", "", ""}, {"m", "s", "i"}, {F::kMbid, F::kSpotifyId, F::kImg}},
      {RowKind::kTrack, {"", "", ""}, {"m", "s", "i"}, {F::kMbid, F::kSpotifyId}},
      // Stored A, given B: artists keep A; albums and tracks take B; an image stays.
      {RowKind::kArtist, {"m", "s", "i"}, {"m2", "s2", "i2"}, {}},
      {RowKind::kAlbum, {"m", "s", "i"}, {"m2", "s2", "i2"}, {F::kMbid, F::kSpotifyId}},
      {RowKind::kTrack, {"m", "s", ""}, {"m2", "s2", ""}, {F::kMbid, F::kSpotifyId}},
      // Stored A, given empty or A: nothing is written.
      {RowKind::kAlbum, {"m", "s", "i"}, {"", "", ""}, {}},
      {RowKind::kTrack, {"m", "s", ""}, {"m", "s", ""}, {}},
      {RowKind::kArtist, {"m", "", ""}, {"m", "", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writtenOnMatch(c.kind, c.stored, c.given), c.written)
        << static_cast<int>(c.kind) << " stored '" << c.stored.mbid << "' given '" << c.given.mbid
        << "'";
  }
}

TEST(MatchRulesTest, ACandidateByIdComesFirstThenTheExactNameThenTheLowestVariantThenTheKey) {
  // Two UUIDs whose text order and stored order (time fields first) disagree.
  const std::string low = "ffffffff-0000-4000-8000-000000000000";
  const std::string high = "00000000-0000-4001-8000-000000000000";
  struct Case {
    const char* what;
    Candidate taken, other;
  } cases[] = {
      {"by id before by name", {high, false, false, 5}, {low, true, true, 0}},
      {"exact name before another", {high, true, true, 3}, {low, true, false, 0}},
      {"lowest variant", {high, true, false, 1}, {low, true, false, 2}},
      {"lowest stored key", {low, true, true, 0}, {high, true, true, 0}},
      {"a stored row before a foreseen one", {high, true, true, 0}, {"~1", true, true, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(takenBefore(c.taken, c.other)) << c.what;
    EXPECT_FALSE(takenBefore(c.other, c.taken)) << c.what;
    const Candidate both[] = {c.other, c.taken};
    EXPECT_EQ(chooseCandidate(both), 1u) << c.what;
  }
  EXPECT_EQ(chooseCandidate({}), std::nullopt);
}

TEST(MatchRulesTest, ANameIsExactWhenEqualByteForByteAsStored) {
  EXPECT_TRUE(sameStoredName("Jóga", "Jóga"));
  EXPECT_TRUE(sameStoredName("Jóga", "Jóga  "));  // the binary collation pads with spaces
  EXPECT_FALSE(sameStoredName("Jóga", "JOGA"));
  EXPECT_FALSE(sameStoredName("Jóga", "Joga"));
  // Cut to the column's 512 characters, counted as characters, not bytes.
  const std::string stored = std::string(511, 'a') + "é";
  EXPECT_TRUE(sameStoredName(stored, stored + "tail"));
  EXPECT_FALSE(sameStoredName(stored, std::string(512, 'a')));
}

TEST(MatchRulesTest, ATrackFoundByNameMatchesThroughOneSharedArtist) {
  const std::vector<std::string> given{"a1", "a2"};
  EXPECT_TRUE(linksAGivenArtist("a2", given));
  EXPECT_FALSE(linksAGivenArtist("a3", given));
  EXPECT_FALSE(linksAGivenArtist("a1", {}));
}

}  // namespace
}  // namespace tunelark::catalogue
