#include "reads/catalogue_pages.h"

#include <gtest/gtest.h>

#include <chrono>

#include "accounts/login_tokens.h"
#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

constexpr const char* kSecret = "catalogue-pages-test-secret";

class CataloguePagesTest : public ReadsTest {
 protected:
  void SetUp() override {
    alice_ = addUser("alice");
    bob_ = addUser("bob");
    band_ = addArtist("Band");
    std::string guest = addArtist("Guest");
    first_ = addAlbum("First", "10000000-0000-4000-8000-000000000001");
    second_ = addAlbum("Second", "20000000-0000-4000-8000-000000000002");
    for (const auto& [album, artist] :
         {std::pair{first_, band_}, std::pair{second_, band_}, std::pair{second_, guest}}) {
      exec(
          "INSERT INTO `album_artist` (`album`, `artist`) VALUES (UUID_TO_BIN(?, true), "
          "UUID_TO_BIN(?, true))",
          {album, artist});
    }
    one_ = addTrack("One", {first_}, {band_}, "a0000000-0000-4000-8000-000000000001");
    two_ = addTrack("Two", {first_}, {band_, guest}, "b0000000-0000-4000-8000-000000000002");
    three_ = addTrack("Three", {second_}, {band_}, "c0000000-0000-4000-8000-000000000003");
    addScrobbles(alice_, one_, 3);
    addScrobbles(bob_, one_, 1);
    addScrobbles(bob_, two_, 5);
  }

  std::string token(const std::string& user) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(kAskedAt.time_since_epoch()).count();
    return accounts::signJwt({{"alg", "HS512"}, {"typ", "JWT"}},
                             {{"sub", user}, {"iat", now}, {"exp", now + 3600}}, kSecret,
                             platform::HmacDigest::kSha512);
  }

  http::Response list(CatalogueList which, const std::string& uuid, const std::string& query,
                      const std::string& authorization = "") {
    http::Request request;
    request.pathVariables = {{"uuid", uuid}};
    request.rawQuery = query;
    if (!authorization.empty()) request.headers.add("Authorization", authorization);
    return getCatalogueListRoute(db(), kSecret, request, which, kAskedAt);
  }

  std::string alice_, bob_, band_, first_, second_, one_, two_, three_;
};

TEST_F(CataloguePagesTest, ListsCountEveryonesListensAndTheCallersOwn) {
  auto entry = [](const std::string& uuid, const char* name, int plays, int own = -1) {
    std::string text =
        "{\"uuid\":\"" + uuid + "\",\"name\":\"" + name + "\",\"plays\":" + std::to_string(plays);
    if (own >= 0) text += ",\"own_plays\":" + std::to_string(own);
    return text + "}";
  };
  const std::string asAlice = "Bearer " + token(alice_);
  struct Case {
    CatalogueList which;
    std::string uuid;
    std::string query;
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {CatalogueList::kArtistTracks, band_, "", "", 200,
       R"({"items":[)" + entry(two_, "Two", 5) + "," + entry(one_, "One", 4) + "," +
           entry(three_, "Three", 0) + "]}"},
      {CatalogueList::kArtistTracks, band_, "limit=1", asAlice, 200,
       R"({"items":[)" + entry(two_, "Two", 5, 0) + "]}"},
      {CatalogueList::kArtistAlbums, band_, "", asAlice, 200,
       R"({"items":[)" + entry(first_, "First", 9, 3) + "," + entry(second_, "Second", 0, 0) +
           "]}"},
      {CatalogueList::kAlbumTracks, first_, "", asAlice, 200,
       R"({"items":[)" + entry(two_, "Two", 5, 0) + "," + entry(one_, "One", 4, 3) + "]}"},
      {CatalogueList::kAlbumTracks, "0b7e3d4c-1f2a-4b5c-8d9e-0f1a2b3c4d5e", "", "", 200,
       R"({"items":[]})"},
      {CatalogueList::kAlbumTracks, "not-a-uuid", "", "", 200,
       R"({"error":"Failed to fetch catalogue"})"},
      {CatalogueList::kArtistTracks, band_, "limit=0", "", 400, "{\"error\":\"Invalid limit\"}\n"},
      {CatalogueList::kArtistTracks, band_, "", "Bearer forged", 401,
       "{\"error\":\"Invalid JWT Token\"}\n"},
  };
  for (const auto& c : cases) {
    auto response = list(c.which, c.uuid, c.query, c.authorization);
    EXPECT_EQ(response.status, c.status) << c.uuid << " " << c.query;
    EXPECT_EQ(response.body, c.body) << c.uuid << " " << c.query;
  }
}

TEST_F(CataloguePagesTest, TopListenersOfAnArtistAndAnAlbum) {
  auto top = [&](ListenedEntity entity, const std::string& uuid) {
    http::Request request;
    request.pathVariables = {{"uuid", uuid}};
    return getTopUsersRoute(db(), request, entity).body;
  };
  auto listener = [](const std::string& uuid, int count, const char* name) {
    return "{\"user_uuid\":\"" + uuid + "\",\"count\":" + std::to_string(count) +
           ",\"user_name\":\"" + name + "\"}";
  };
  EXPECT_EQ(top(ListenedEntity::kArtist, band_),
            R"({"meta":{"count":2,"total":2,"page":1},"items":[)" + listener(bob_, 6, "bob") + "," +
                listener(alice_, 3, "alice") + "]}");
  EXPECT_EQ(top(ListenedEntity::kAlbum, first_),
            R"({"meta":{"count":2,"total":2,"page":1},"items":[)" + listener(bob_, 6, "bob") + "," +
                listener(alice_, 3, "alice") + "]}");
  EXPECT_EQ(top(ListenedEntity::kAlbum, second_),
            R"({"meta":{"count":0,"total":0,"page":1},"items":null})");
  EXPECT_EQ(top(ListenedEntity::kArtist, "not-a-uuid"),
            R"({"error":"Failed to fetch combined scrobbles"})");
}

}  // namespace
}  // namespace tunelark::reads
