#include "reads/charts.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

http::Request withUuid(const std::string& uuid) {
  http::Request request;
  request.pathVariables = {{"uuid", uuid}};
  return request;
}

using ChartsTest = ReadsTest;

TEST_F(ChartsTest, ArtistChartKeepsFourteenRanksWrittenInTextOrder) {
  std::string user = addUser("alice");
  std::string album = addAlbum("Album");
  std::vector<std::string> artists;
  for (int i = 1; i <= 20; ++i) {
    artists.push_back(addArtist("Artist " + std::to_string(i)));
    addScrobbles(user, addTrack("Song", {album}, {artists.back()}), 21 - i);
  }
  auto chart = getTopArtists(db(), user);
  ASSERT_TRUE(chart.ok()) << chart.error().message;
  ASSERT_EQ(chart->Artists.size(), 14u);
  for (int rank = 1; rank <= 14; ++rank) {
    const auto& entry = chart->Artists.at(rank);
    EXPECT_EQ(entry.UUID, artists[rank - 1]) << rank;
    EXPECT_EQ(entry.Img, entry.UUID) << rank;
    EXPECT_EQ(entry.Plays, 21 - rank) << rank;
  }
  auto body = boost::json::parse(getArtistsAsked(db(), withUuid(user)).body);
  std::string order;
  for (const auto& member : body.at("artists").as_object())
    order += std::string(member.key()) + " ";
  EXPECT_EQ(order, "1 10 11 12 13 14 2 3 4 5 6 7 8 9 ");
}

// Every artist of a track gets its plays; every album link of a track counts its plays once
// more, and the track shows the album with the smaller UUID.
TEST_F(ChartsTest, ChartsCountPerArtistAndPerAlbumLink) {
  std::string user = addUser("alice");
  std::string alpha = addArtist("Alpha", "a0000000-0000-4000-8000-000000000001");
  std::string beta = addArtist("Beta", "b0000000-0000-4000-8000-000000000002");
  std::string x = addAlbum("X", "10000000-0000-4000-8000-000000000003");
  std::string y = addAlbum("Y", "20000000-0000-4000-8000-000000000004");
  std::string duet = addTrack("Duet", {x}, {alpha, beta}, "c1000000-0000-4000-8000-000000000005");
  std::string twice = addTrack("Twice", {y, x}, {alpha}, "c2000000-0000-4000-8000-000000000006");
  std::string loose = addTrack("Loose", {}, {beta});
  addScrobbles(user, duet, 3);
  addScrobbles(user, twice, 2);
  addScrobbles(user, loose, 1);

  EXPECT_EQ(getArtistsAsked(db(), withUuid(user)).body,
            R"({"artists":{"1":{"uuid":")" + alpha + R"(","name":"Alpha","img":")" + alpha +
                R"(","plays":5},"2":{"uuid":")" + beta + R"(","name":"Beta","img":")" + beta +
                R"(","plays":4}}})");
  EXPECT_EQ(getTracksAsked(db(), withUuid(user)).body,
            R"({"tracks":{"1":{"uuid":")" + twice + R"(","name":"Twice","img":")" + x +
                R"(","plays":4},"2":{"uuid":")" + duet + R"(","name":"Duet","img":")" + x +
                R"(","plays":3}}})");
}

TEST_F(ChartsTest, HandlersAnswerEmptyChartsAndTheirErrorTexts) {
  std::string quiet = addUser("quiet");
  std::string unknown = "0b7e3d4c-1f2a-4b5c-8d9e-0f1a2b3c4d5e";
  using Handler = http::Response (*)(store::Database&, const http::Request&);
  std::string emptyArtist = R"({"uuid":"","name":"","desc":"","img":"","mbid":"","spotify_id":""})";
  std::string noListeners = R"({"meta":{"count":0,"total":0,"page":1},"items":null})";
  struct Case {
    const char* name;
    Handler handler;
    std::string uuid;
    std::string body;
  } cases[] = {
      {"top artists", getArtistsAsked, quiet, R"({"artists":{}})"},
      {"top tracks", getTracksAsked, quiet, R"({"tracks":{}})"},
      {"listeners", getTopUsersForTrack, unknown, noListeners},
      {"top artists", getArtistsAsked, "nope", R"({"error":"Failed to fetch top artist"})"},
      {"top tracks", getTracksAsked, "nope", R"({"error":"Failed to fetch top tracks"})"},
      {"listeners", getTopUsersForTrack, "nope",
       R"({"error":"Failed to fetch combined scrobbles"})"},
      {"artist", getArtist, "nope", emptyArtist},
      {"album", getAlbum, "nope", R"({"error":"Invalid UUID"})"},
      {"track", getTrack, "nope", R"({"error":"Invalid UUID"})"},
      {"artist", getArtist, unknown, R"({"error":"Invalid UUID"})"},
      {"album", getAlbum, unknown, R"({"error":"Invalid UUID"})"},
      {"track", getTrack, unknown, R"({"error":"Invalid UUID"})"},
  };
  for (const auto& c : cases) {
    auto response = c.handler(db(), withUuid(c.uuid));
    EXPECT_EQ(response.status, 200) << c.name << " " << c.uuid;
    EXPECT_EQ(response.body, c.body) << c.name << " " << c.uuid;
    EXPECT_EQ(c.handler(db(), http::Request{}).body, R"({"error":"Invalid UUID"})") << c.name;
  }
}

TEST_F(ChartsTest, LookUpsAnswerCatalogueRecords) {
  std::string artist = addArtist("Band");
  std::string album = addAlbum("Record");
  std::string single = addTrack("Single", {}, {artist});
  EXPECT_EQ(
      getArtist(db(), withUuid(artist)).body,
      R"({"uuid":")" + artist + R"(","name":"Band","desc":"","img":"","mbid":"","spotify_id":""})");
  EXPECT_EQ(getAlbum(db(), withUuid(album)).body,
            R"({"uuid":")" + album +
                R"(","name":"Record","desc":"","img":"","mbid":"","spotify_id":""})");
  auto track = boost::json::parse(getTrack(db(), withUuid(single)).body).as_object();
  EXPECT_EQ(track.at("uuid").as_string(), single);
  EXPECT_EQ(track.at("desc"), "");
  EXPECT_EQ(track.at("img"), "");
  EXPECT_TRUE(track.at("albums").as_array().empty());
  ASSERT_EQ(track.at("artists").as_array().size(), 1u);
  EXPECT_EQ(track.at("artists").as_array()[0].at("uuid").as_string(), artist);
}

TEST_F(ChartsTest, TopListenersAreTheTenWithMostPlaysAndTotalCountsListeners) {
  std::string track = addTrack("Hit", {addAlbum("Album")}, {addArtist("Band")});
  std::vector<std::string> users;
  for (int i = 1; i <= 12; ++i) {
    users.push_back(addUser("listener" + std::to_string(100 + i), i != 12));
    addScrobbles(users.back(), track, i);
  }
  auto listeners = getTopUsersForTrackUUID(db(), track, 10, 1);
  ASSERT_TRUE(listeners.ok()) << listeners.error().message;
  EXPECT_EQ(listeners->Meta.Count, 10);
  EXPECT_EQ(listeners->Meta.Total, 12);
  EXPECT_EQ(listeners->Meta.Page, 1);
  ASSERT_EQ(listeners->Items.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(listeners->Items[i].UserUUID, users[11 - i]) << i;
    EXPECT_EQ(listeners->Items[i].Count, 12 - i) << i;
    EXPECT_EQ(listeners->Items[i].UserName, "listener" + std::to_string(112 - i)) << i;
  }
  std::string body = getTopUsersForTrack(db(), withUuid(track)).body;
  std::string head = R"({"meta":{"count":10,"total":12,"page":1},"items":[{"user_uuid":")" +
                     users[11] + R"(","count":12,"user_name":"listener112"},)";
  EXPECT_EQ(body.substr(0, head.size()), head);
}

}  // namespace
}  // namespace tunelark::reads
