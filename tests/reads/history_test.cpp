#include "reads/history.h"

#include <gtest/gtest.h>

#include "http/json.h"
#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

http::Request profileRequest(const std::string& username) {
  http::Request request;
  request.pathVariables = {{"username", username}};
  return request;
}

std::string history(store::Database& db, const std::string& user) {
  return getScrobbles(db, http::Request{}, accounts::CustomClaims{}, user).body;
}

using HistoryTest = ReadsTest;

TEST_F(HistoryTest, NoItemsIsNullAndAPathThatIsNoUuidFails) {
  std::string quiet = addUser("quiet");
  struct Case {
    std::string user;
    std::string body;
  } cases[] = {
      {quiet, R"({"meta":{"count":0,"total":0,"page":1},"items":null})"},
      {"0b7e3d4c-1f2a-4b5c-8d9e-0f1a2b3c4d5e",
       R"({"meta":{"count":0,"total":0,"page":1},"items":null})"},
      {"not-a-uuid", R"({"error":"Failed to fetch scrobbles"})"},
  };
  for (const auto& c : cases) {
    auto response = getScrobbles(db(), http::Request{}, accounts::CustomClaims{}, c.user);
    EXPECT_EQ(response.status, 200) << c.user;
    EXPECT_EQ(response.body, c.body) << c.user;
  }
  EXPECT_EQ(getProfile(db(), profileRequest("quiet")).body,
            R"({"uuid":")" + quiet + R"(","username":"quiet","scrobbles":null})");
}

// A track on two albums gives two items per listen; listens of tracks without an artist or
// an album give none but count in the total.
TEST_F(HistoryTest, ItemsJoinEachAlbumAndSkipTracksWithoutLinks) {
  std::string user = addUser("alice");
  std::string artist = addArtist("Artist", "aaaaaaaa-0000-4000-8000-000000000001");
  std::string first = addAlbum("First", "10000000-0000-4000-8000-000000000002");
  std::string second = addAlbum("Second", "20000000-0000-4000-8000-000000000003");
  std::string both =
      addTrack("Both", {second, first}, {artist}, "cccccccc-0000-4000-8000-000000000004");
  std::string noArtist = addTrack("No artist", {first}, {});
  std::string noAlbum = addTrack("No album", {}, {artist});
  addScrobble(user, both, "2024-03-01 09:00:00", "spotify", "dddddddd-0000-4000-8000-000000000005");
  addScrobble(user, both, "2024-03-01 10:00:00.5", "jellyfin",
              "eeeeeeee-0000-4000-8000-000000000006");
  addScrobble(user, noArtist, "2024-03-01 11:00:00");
  addScrobble(user, noAlbum, "2024-03-01 12:00:00");

  auto item = [&](const char* listen, const char* time, const char* album, const char* source) {
    return std::string(R"({"uuid":")") + listen + R"(","time":")" + time +
           R"(","artist":{"uuid":")" + artist + R"(","name":"Artist"},"album":")" + album +
           R"(","track":{"uuid":")" + both + R"(","name":"Both"},"source":")" + source + R"("})";
  };
  std::string newer = "eeeeeeee-0000-4000-8000-000000000006";
  std::string older = "dddddddd-0000-4000-8000-000000000005";
  EXPECT_EQ(history(db(), user),
            R"({"meta":{"count":4,"total":4,"page":1},"items":[)" +
                item(newer.c_str(), "2024-03-01T10:00:00.5Z", "First", "jellyfin") + "," +
                item(newer.c_str(), "2024-03-01T10:00:00.5Z", "Second", "jellyfin") + "," +
                item(older.c_str(), "2024-03-01T09:00:00Z", "First", "spotify") + "," +
                item(older.c_str(), "2024-03-01T09:00:00Z", "Second", "spotify") + "]}");
}

TEST_F(HistoryTest, HistoryKeepsTheNewestHundredAndTheProfileTheNewestTen) {
  std::string user = addUser("busy");
  std::string track = addTrack("Song", {addAlbum("Album")}, {addArtist("Band")});
  addScrobbles(user, track, 150);  // 2024-01-01 00:01 to 02:30

  auto listed = getScrobblesForUser(db(), user, 100, 1);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->Meta.Count, 100);
  EXPECT_EQ(listed->Meta.Total, 150);
  ASSERT_EQ(listed->Items.size(), 100u);
  EXPECT_EQ(http::formatTime(listed->Items.front().Timestamp), "2024-01-01T02:30:00Z");
  EXPECT_EQ(http::formatTime(listed->Items.back().Timestamp), "2024-01-01T00:51:00Z");
  for (size_t i = 1; i < listed->Items.size(); ++i) {
    EXPECT_GT(listed->Items[i - 1].Timestamp, listed->Items[i].Timestamp) << i;
  }

  auto account = accounts::getUserByUsername(db(), "busy");
  ASSERT_TRUE(account.ok());
  auto profile = getProfileForUser(db(), *account);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->UUID, user);
  EXPECT_EQ(profile->Username, "busy");
  ASSERT_EQ(profile->Scrobbles.size(), 10u);
  EXPECT_EQ(http::formatTime(profile->Scrobbles.back().Timestamp), "2024-01-01T02:21:00Z");
}

// The text forms and the stored (time fields first) forms of these two UUIDs sort in opposite
// orders; the item names the smaller text.
TEST_F(HistoryTest, ATrackWithSeveralArtistsNamesTheSmallestUuid) {
  std::string user = addUser("alice");
  std::string laterText = addArtist("Later", "ffffffff-0000-4000-8000-000000000000");
  std::string earlierText = addArtist("Earlier", "00000000-ffff-4fff-8000-000000000000");
  std::string track = addTrack("Duet", {addAlbum("Album")}, {laterText, earlierText});
  addScrobble(user, track, "2024-03-01 09:00:00");
  auto listed = getScrobblesForUser(db(), user, 100, 1);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].Artist.UUID, earlierText);
  EXPECT_EQ(listed->Items[0].Artist.Name, "Earlier");
}

TEST_F(HistoryTest, InactiveAccountsHaveNoProfileButTheirHistoryIsServed) {
  std::string user = addUser("gone", false);
  addScrobble(user, addTrack("Song", {addAlbum("Album")}, {addArtist("Band")}),
              "2024-03-01 09:00:00");
  EXPECT_EQ(getProfile(db(), profileRequest("gone")).body, R"({"error":"Invalid Username"})");
  EXPECT_EQ(getProfile(db(), profileRequest("nobody")).body, R"({"error":"Invalid Username"})");
  EXPECT_EQ(getProfile(db(), profileRequest("")).body, R"({"error":"Invalid Username"})");
  accounts::CustomClaims someoneElse;
  someoneElse.sub = addUser("reader");
  auto response = getScrobbles(db(), http::Request{}, someoneElse, user);
  EXPECT_NE(response.body.find(R"("meta":{"count":1,"total":1,"page":1})"), std::string::npos)
      << response.body;
}

}  // namespace
}  // namespace tunelark::reads
