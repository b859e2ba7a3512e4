#include "reads/history_pages.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

http::Response historyRoute(store::Database& db, const std::string& user,
                            const std::string& query) {
  http::Request request;
  request.rawQuery = query;
  return getScrobbles(db, request, accounts::CustomClaims{}, user);
}

class HistoryPagesTest : public ReadsTest {
 protected:
  // Six listens; two pairs share their times, and "both" is on two albums, so its listen gives
  // two items. Newest first: l6, l5 (= time of l4, larger key), l4, l3 (two items), l2 (= time
  // of l1, larger key), l1.
  void SetUp() override {
    user_ = addUser("alice");
    other_ = addUser("bob");
    std::string artist = addArtist("Artist");
    std::string first = addAlbum("First", "10000000-0000-4000-8000-000000000001");
    std::string second = addAlbum("Second", "20000000-0000-4000-8000-000000000002");
    std::string song = addTrack("Song", {first}, {artist});
    std::string both = addTrack("Both", {first, second}, {artist});
    addScrobble(user_, song, "2024-05-01 10:00:00", "jellyfin", l1);
    addScrobble(user_, song, "2024-05-01 10:00:00", "jellyfin", l2);
    addScrobble(user_, both, "2024-05-01 11:00:00", "spotify", l3);
    addScrobble(user_, song, "2024-05-01 12:00:00.25", "jellyfin", l4);
    addScrobble(user_, song, "2024-05-01 12:00:00.25", "jellyfin", l5);
    addScrobble(user_, song, "2024-05-01 13:00:00", "navidrome", l6);
    otherListen_ = addScrobble(other_, song, "2024-05-01 09:00:00");
  }

  // The listen UUIDs of the items, the next cursor ("null" when none) and the count.
  std::string pageSummary(const std::string& query) {
    auto response = historyRoute(db(), user_, query);
    if (response.status != 200) return std::to_string(response.status) + " " + response.body;
    auto body = boost::json::parse(response.body).as_object();
    if (body.contains("error")) return response.body;
    std::string summary;
    if (body.at("items").is_array()) {
      for (const auto& item : body.at("items").as_array()) {
        summary += name(std::string(item.at("uuid").as_string())) + " ";
      }
    }
    const auto& meta = body.at("meta").as_object();
    auto next = meta.at("next");
    summary += "next=" + (next.is_null() ? "null" : name(std::string(next.as_string())));
    summary += " count=" + std::to_string(meta.at("count").as_int64());
    summary += " total=" + std::to_string(meta.at("total").as_int64());
    summary += " page=" + std::to_string(meta.at("page").as_int64());
    return summary;
  }

  std::string name(const std::string& uuid) {
    const std::pair<const std::string*, const char*> names[] = {
        {&l1, "l1"}, {&l2, "l2"}, {&l3, "l3"}, {&l4, "l4"}, {&l5, "l5"}, {&l6, "l6"}};
    for (const auto& [key, text] : names) {
      if (*key == uuid) return text;
    }
    return uuid;
  }

  const std::string l1 = "00000000-0000-4000-8000-0000000000a1";
  const std::string l2 = "00000000-0000-4000-8000-0000000000a2";
  const std::string l3 = "00000000-0000-4000-8000-0000000000a3";
  const std::string l4 = "00000000-0000-4000-8000-0000000000a4";
  const std::string l5 = "00000000-0000-4000-8000-0000000000a5";
  const std::string l6 = "00000000-0000-4000-8000-0000000000a6";
  std::string user_;
  std::string other_;
  std::string otherListen_;
};

TEST_F(HistoryPagesTest, CursorsWalkTheWholeHistoryAcrossEqualTimesAndSplitListens) {
  struct Case {
    std::string query;
    std::string summary;
  } cases[] = {
      {"limit=2", "l6 l5 next=l5 count=2 total=6 page=1"},
      {"limit=2&before=" + l5, "l4 next=l4 count=1 total=6 page=1"},  // l3's two items move on
      {"limit=2&before=" + l4, "l3 l3 next=l3 count=2 total=6 page=1"},
      {"limit=2&before=" + l3, "l2 l1 next=null count=2 total=6 page=1"},
      {"limit=3&before=" + l4, "l3 l3 l2 next=l2 count=3 total=6 page=1"},
      {"limit=1&before=" + l4, "l3 next=l3 count=1 total=6 page=1"},  // a listen alone is cut
      {"limit=1000", "l6 l5 l4 l3 l3 l2 l1 next=null count=7 total=6 page=1"},
      {"limit=7", "l6 l5 l4 l3 l3 l2 l1 next=null count=7 total=6 page=1"},
      {"before=" + l2, "l1 next=null count=1 total=6 page=1"},
      {"before=" + l1, "next=null count=0 total=6 page=1"},
      // A time: strictly older listens, whatever their keys.
      {"limit=2&before=2024-05-01T12:00:00.25Z", "l3 l3 next=l3 count=2 total=6 page=1"},
      {"limit=2&before=2024-05-01T13:00:00%2B02:00", "l2 l1 next=null count=2 total=6 page=1"},
      {"before=2024-05-01T10:00:00Z", "next=null count=0 total=6 page=1"},
      {"limit=2&page=3", "l6 l5 next=l5 count=2 total=6 page=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageSummary(c.query), c.summary) << c.query;
}

TEST_F(HistoryPagesTest, BadParametersAreRefusedWithStatus400) {
  const char* kInvalidLimitBody = "{\"error\":\"Invalid limit\"}\n";
  const char* kInvalidCursorBody = "{\"error\":\"Invalid cursor\"}\n";
  struct Case {
    std::string query;
    const char* body;
  } cases[] = {
      {"limit=0", kInvalidLimitBody},
      {"limit=-1", kInvalidLimitBody},
      {"limit=1001", kInvalidLimitBody},
      {"limit=ten", kInvalidLimitBody},
      {"limit=", kInvalidLimitBody},
      {"limit=5x", kInvalidLimitBody},
      {"limit=99999999999999999999999", kInvalidLimitBody},
      {"limit=10&page=0", "{\"error\":\"Invalid page\"}\n"},
      {"before=yesterday", kInvalidCursorBody},
      {"before=", kInvalidCursorBody},
      {"before=2024-05-01", kInvalidCursorBody},
      {"before=0999-12-31T00:00:00Z", kInvalidCursorBody},
      {"before=" + otherListen_, kInvalidCursorBody},  // another user's listen
      {"before=0b7e3d4c-1f2a-4b5c-8d9e-0f1a2b3c4d5e", kInvalidCursorBody},
  };
  for (const auto& c : cases) {
    auto response = historyRoute(db(), user_, c.query);
    EXPECT_EQ(response.status, 400) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
  }
  // A path that is no UUID fails as the first page does.
  auto response = historyRoute(db(), "not-a-uuid", "limit=5");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"error":"Failed to fetch scrobbles"})");
}

// The page parameter alone selects nothing and changes nothing, as before.
TEST_F(HistoryPagesTest, WithoutTheNewParametersTheAnswerIsTheFirstHundred) {
  std::string plain = historyRoute(db(), user_, "").body;
  EXPECT_EQ(historyRoute(db(), user_, "page=4").body, plain);
  EXPECT_EQ(plain.find("next"), std::string::npos);
}

}  // namespace
}  // namespace tunelark::reads
