#include "ingest/artwork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include "accounts/credentials.h"
#include "catalogue/catalogue_fixture.h"
#include "http/static_handlers.h"
#include "platform/crypto.h"
#include "store/lease_fence.h"
#include "support/fake_http_server.h"

namespace tunelark::ingest {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Clock = std::chrono::system_clock;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Spotify Web API whose search finds every name with two images (large first) unless told
// otherwise, an image host, a data folder with its img folder, and a borrowed account linked
// to Spotify.
class ArtworkTest : public catalogue::CatalogueTest {
 protected:
  enum class Hit { kImages, kNoHit, kNoImages, kFails };

  void SetUp() override {
    data = fs::temp_directory_path() / testing::uniqueName("artwork");
    fs::create_directories(data / "img");
    spotifyServices = std::make_unique<SpotifyServices>(
        SpotifyServices{db(), secrets, http, spotify.url(), spotify.url(),
                        "https://tunelark.example", "state-key", [] { return Clock::now(); }});
    importer = std::make_unique<ArtworkImporter>(*spotifyServices, data.string());
    ASSERT_TRUE(
        db().query("UPDATE `config` SET `value` = 'client-id' WHERE `key` = 'SPOTIFY_API_ID'")
            .ok());
    setSecret("client-secret");
    spotify.route("GET", "/v1/search",
                  [this](const RecordedRequest& request) { return search(request); });
    spotify.route("POST", "/api/token",
                  jsonResponse(R"({"access_token":"A2",)"
                               R"("token_type":"Bearer","expires_in":3600})"));

    ASSERT_TRUE(db().query("INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
                           "(UUID_TO_BIN(UUID(), true), 'zorvek', '', 'ingesttoken')")
                    .ok());
    auto read = accounts::getUserByUsername(db(), "zorvek");
    ASSERT_TRUE(read.ok());
    borrowed = *read;
    link(Clock::now() + std::chrono::hours(1));
  }

  void TearDown() override {
    catalogue::CatalogueTest::TearDown();
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }

  void setSecret(const std::string& value) {
    ASSERT_TRUE(
        db().query("UPDATE `config` SET `value` = ? WHERE `key` = 'SPOTIFY_API_SECRET'", {value})
            .ok());
  }

  void link(Clock::time_point expiry) {
    ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, borrowed.UUID, accounts::kServiceSpotify,
                                           "A1", "R1", expiry, "Zorvek", Clock::now(), "")
                    .ok());
  }

  ScriptedResponse search(const RecordedRequest& request) {
    std::string type = request.queryValue("type");
    std::string name = request.queryValue("q");
    Hit hit = Hit::kImages;
    {
      std::lock_guard lock(mutex);
      if (auto found = hits.find(name); found != hits.end()) hit = found->second;
    }
    if (hit == Hit::kFails) {
      return jsonResponse(R"({"error":{"status":500,"message":"Server error"}})", 500);
    }
    json::array items;
    if (hit != Hit::kNoHit) {
      json::array found;
      if (hit == Hit::kImages) {
        found.push_back(json::object{{"url", imageUrl(name, "large")}, {"height", 640}});
        found.push_back(json::object{{"url", imageUrl(name, "small")}, {"height", 64}});
      }
      items.push_back(json::object{{"id", "first"}, {"name", name}, {"images", found}});
      items.push_back(
          json::object{{"id", "second"},
                       {"name", name},
                       {"images", json::array{json::object{{"url", imageUrl(name, "second")}}}}});
    }
    json::object answer{{type + "s", json::object{{"items", items}, {"total", items.size()}}}};
    return jsonResponse(json::serialize(answer));
  }

  std::string imageUrl(const std::string& name, const std::string& size) const {
    return images.url() + imagePath(name, size);
  }
  static std::string imagePath(const std::string& name, const std::string& size) {
    return "/art/" + name + "/" + size + ".jpg";
  }
  static std::string bytesOf(const std::string& name) { return "\xff\xd8\xff image of " + name; }

  // A row of `table` with the image host ready to serve its large picture.
  std::string addRow(const std::string& table, const std::string& name,
                     std::optional<std::string> img = std::nullopt, int imageStatus = 200) {
    std::string uuid = platform::newUUID();
    store::SqlParam imgParam = nullptr;
    if (img) imgParam = *img;
    EXPECT_TRUE(db().query(fmt::format("INSERT INTO `{}` (`uuid`, `name`, `img`) VALUES "
                                       "(UUID_TO_BIN(?, true), ?, ?)",
                                       table),
                           {uuid, name, imgParam})
                    .ok());
    images.route("GET", imagePath(name, "large"),
                 ScriptedResponse{imageStatus, {}, imageStatus == 200 ? bytesOf(name) : "missing"});
    return uuid;
  }

  std::string img(const std::string& table, const std::string& uuid) {
    auto read = db().query(
        fmt::format("SELECT COALESCE(`img`, 'NULL') FROM `{}` WHERE `uuid` = UUID_TO_BIN(?, true)",
                    table),
        {uuid});
    return read.ok() && !read->rows.empty() ? read->rows[0].text(0) : "?";
  }

  std::vector<std::string> searched(const std::string& type) {
    std::vector<std::string> names;
    for (const auto& request : spotify.requestsTo("/v1/search")) {
      if (request.queryValue("type") == type) names.push_back(request.queryValue("q"));
    }
    return names;
  }

  std::set<std::string> filesInImg() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "img")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  Status run() { return importer->updateImageDataFromSpotify(borrowed); }

  fs::path data;
  FakeHttpServer spotify;
  FakeHttpServer images;
  platform::CurlHttpClient http;
  platform::SecretBox secrets = platform::SecretBox::derive("artwork-test");
  std::unique_ptr<SpotifyServices> spotifyServices;
  std::unique_ptr<ArtworkImporter> importer;
  accounts::User borrowed;
  std::mutex mutex;
  std::map<std::string, Hit> hits;  // guarded by mutex
};

TEST_F(ArtworkTest, TakesTheFirstImageOfTheFirstHitAndMarksOnlyDownloadedRowsPending) {
  std::string nullImg = addRow("artists", "Alpha");
  std::string emptyImg = addRow("artists", "Beta", "");
  std::string urlImg = addRow("artists", "Gamma", "https://i.scdn.co/image/stored-at-ingest");
  std::string pending = addRow("artists", "Delta", "pending");
  std::string complete = addRow("artists", "Epsilon", "complete");
  std::string noHit = addRow("artists", "Zeta");
  std::string noImages = addRow("artists", "Eta");
  std::string album = addRow("albums", "One");
  std::string unknownAlbum = addRow("albums", "Two");
  hits = {{"Zeta", Hit::kNoHit}, {"Eta", Hit::kNoImages}, {"Two", Hit::kNoHit}};

  ASSERT_TRUE(run().ok());
  auto artists = searched("artist");
  EXPECT_EQ(std::set<std::string>(artists.begin(), artists.end()),
            (std::set<std::string>{"Alpha", "Beta", "Gamma", "Zeta", "Eta"}));
  auto albums = searched("album");
  EXPECT_EQ(std::set<std::string>(albums.begin(), albums.end()),
            (std::set<std::string>{"One", "Two"}));
  for (const auto& request : spotify.requestsTo("/v1/search")) {
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer A1");
  }
  for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
           {nullImg, "Alpha"}, {emptyImg, "Beta"}, {urlImg, "Gamma"}}) {
    EXPECT_EQ(img("artists", uuid), "pending") << name;
    EXPECT_EQ(readFile(data / "img" / (uuid + "_full.jpg")), bytesOf(name)) << name;
  }
  EXPECT_EQ(img("albums", album), "pending");
  EXPECT_EQ(readFile(data / "img" / (album + "_full.jpg")), bytesOf("One"));
  EXPECT_EQ(img("artists", pending), "pending");
  EXPECT_EQ(img("artists", complete), "complete");
  EXPECT_EQ(img("artists", noHit), "NULL");
  EXPECT_EQ(img("artists", noImages), "NULL");
  EXPECT_EQ(img("albums", unknownAlbum), "NULL");
  // Only the large picture of the first hit was fetched; nothing else lies in the folder.
  EXPECT_EQ(images.countWithPrefix("/art/"), 4u);
  EXPECT_EQ(images.requestsTo(imagePath("Alpha", "small")).size(), 0u);
  EXPECT_EQ(filesInImg(), (std::set<std::string>{nullImg + "_full.jpg", emptyImg + "_full.jpg",
                                                 urlImg + "_full.jpg", album + "_full.jpg"}));

  // The /img handler serves the downloaded bytes.
  http::Request request;
  request.method = "GET";
  request.path = request.target = "/img/" + album + "_full.jpg";
  auto served = http::spaStaticHandler(data.string())(request);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, bytesOf("One"));

  // Rows without a picture are candidates again; the marked ones are not.
  spotify.clearRequests();
  ASSERT_TRUE(run().ok());
  artists = searched("artist");
  EXPECT_EQ(std::set<std::string>(artists.begin(), artists.end()),
            (std::set<std::string>{"Zeta", "Eta"}));
  EXPECT_EQ(searched("album"), (std::vector<std::string>{"Two"}));
}

TEST_F(ArtworkTest, AFailedDownloadLeavesNoFileNoMarkAndAnyEarlierFile) {
  std::string missing = addRow("artists", "Missing", std::nullopt, 404);
  std::string kept = addRow("artists", "Kept", std::nullopt, 404);
  std::string failedSearch = addRow("artists", "Broken");
  std::string fine = addRow("artists", "Fine");
  std::string missingAlbum = addRow("albums", "LostAlbum", std::nullopt, 404);
  hits = {{"Broken", Hit::kFails}};
  { std::ofstream(data / "img" / (kept + "_full.jpg")) << "earlier picture"; }

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  // Artists report a failed download; albums do not.
  EXPECT_EQ(out,
            "Failed to import image: Bad response status: 404 Not Found\n"
            "Failed to import image: Bad response status: 404 Not Found\n");
  EXPECT_EQ(img("artists", missing), "NULL");
  EXPECT_EQ(img("artists", kept), "NULL");
  EXPECT_EQ(img("artists", failedSearch), "NULL");
  EXPECT_EQ(img("artists", fine), "pending");
  EXPECT_EQ(img("albums", missingAlbum), "NULL");
  EXPECT_EQ(readFile(data / "img" / (kept + "_full.jpg")), "earlier picture");
  EXPECT_EQ(filesInImg(), (std::set<std::string>{kept + "_full.jpg", fine + "_full.jpg"}));

  // A successful download replaces the earlier file in one step.
  images.route("GET", imagePath("Kept", "large"), ScriptedResponse{200, {}, bytesOf("Kept")});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(readFile(data / "img" / (kept + "_full.jpg")), bytesOf("Kept"));
  EXPECT_EQ(img("artists", kept), "pending");
  EXPECT_EQ(filesInImg(), (std::set<std::string>{kept + "_full.jpg", fine + "_full.jpg"}));
}

TEST_F(ArtworkTest, ARunHandlesAtMostOneHundredArtistsAndOneHundredAlbums) {
  for (int i = 0; i < 150; ++i) {
    addRow("artists", fmt::format("Artist{}", i));
    addRow("albums", fmt::format("Album{}", i));
  }
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(searched("artist").size(), 100u);
  EXPECT_EQ(searched("album").size(), 100u);
  auto pending = [this](const std::string& table) {
    return *store::getDbCount(db(), "SELECT COUNT(*) FROM `" + table + "` WHERE `img` = 'pending'");
  };
  EXPECT_EQ(pending("artists"), 100);
  EXPECT_EQ(pending("albums"), 100);
  EXPECT_EQ(filesInImg().size(), 200u);

  spotify.clearRequests();
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(searched("artist").size(), 50u);
  EXPECT_EQ(pending("artists"), 150);
  EXPECT_EQ(pending("albums"), 150);
}

TEST_F(ArtworkTest, DoesNothingWithoutTheClientSecretOrABorrowedLink) {
  std::string artist = addRow("artists", "Alpha");
  setSecret("");
  ASSERT_TRUE(run().ok());
  setSecret("client-secret");
  ASSERT_TRUE(importer->updateImageDataFromSpotify(accounts::User{}).ok());
  ASSERT_TRUE(accounts::removeOauthToken(db(), borrowed.UUID, accounts::kServiceSpotify).ok());
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(spotify.requests().empty());
  EXPECT_TRUE(images.requests().empty());
  EXPECT_EQ(img("artists", artist), "NULL");
}

TEST_F(ArtworkTest, AnExpiredTokenIsRefreshedForTheRunOnly) {
  std::string artist = addRow("artists", "Alpha");
  link(Clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(spotify.requestsTo("/api/token").size(), 1u);
  auto search = spotify.requestsTo("/v1/search");
  ASSERT_FALSE(search.empty());
  EXPECT_EQ(search[0].headers.value("Authorization"), "Bearer A2");
  EXPECT_EQ(img("artists", artist), "pending");
  auto stored = accounts::getOauthToken(db(), secrets, borrowed.UUID, accounts::kServiceSpotify);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->AccessToken, "A1");
}

TEST_F(ArtworkTest, WithoutTheImgFolderEveryDownloadFailsAndNothingIsMarked) {
  std::string artist = addRow("artists", "Alpha");
  std::string album = addRow("albums", "One");
  fs::remove_all(data / "img");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("Failed to import image: open ")) << out;
  EXPECT_EQ(img("artists", artist), "NULL");
  EXPECT_EQ(img("albums", album), "NULL");
  // The file is made before the request, so a missing folder costs no download.
  EXPECT_TRUE(images.requests().empty());
}

// Under a lease that has passed to another instance the import marks no row: they stay
// candidates. Under the lease the other instance holds, they are marked.
TEST_F(ArtworkTest, AnImportWhoseLeaseHasPassedOnMarksNothing) {
  std::string artist = addRow("artists", "Alpha");
  std::string album = addRow("albums", "One");
  ASSERT_TRUE(db().query("INSERT INTO `job_leases` (`name`, `holder`, `fence`) VALUES "
                         "('artwork', 'instance-b', 2)")
                  .ok());
  store::LeaseFence passed("artwork", "instance-a", 1);
  ASSERT_TRUE(importer->updateImageDataFromSpotify(borrowed, {}, passed).ok());
  EXPECT_EQ(img("artists", artist), "NULL");
  EXPECT_EQ(img("albums", album), "NULL");

  store::LeaseFence held("artwork", "instance-b", 2);
  ASSERT_TRUE(importer->updateImageDataFromSpotify(borrowed, {}, held).ok());
  EXPECT_EQ(img("artists", artist), "pending");
  EXPECT_EQ(img("albums", album), "pending");
}

TEST_F(ArtworkTest, OnlyOneImportRunsAtATime) {
  addRow("artists", "Slow");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  images.route("GET", imagePath("Slow", "large"), [released, &arrived](const RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return ScriptedResponse{200, {}, bytesOf("Slow")};
  });
  std::thread first([this] { EXPECT_TRUE(run().ok()); });
  arrived.get_future().wait();

  size_t searchesBefore = spotify.requestsTo("/v1/search").size();
  Status second = run();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, kArtworkBusy);
  EXPECT_EQ(spotify.requestsTo("/v1/search").size(), searchesBefore);

  release.set_value();
  first.join();
  EXPECT_TRUE(run().ok());
}

TEST(ArtworkImageTest, RefusesAnythingButACanonicalUuid) {
  platform::CurlHttpClient http;
  for (const char* uuid : {"../../etc/passwd", "", "0190A1B2-0000-4000-8000-000000000000",
                           "0190a1b2-0000-4000-8000-00000000000/"}) {
    auto imported = importImage(http, "/tmp", uuid, "http://127.0.0.1:1/x");
    ASSERT_FALSE(imported.ok()) << uuid;
    EXPECT_EQ(imported.error().message, "Invalid UUID") << uuid;
  }
}

}  // namespace
}  // namespace tunelark::ingest
