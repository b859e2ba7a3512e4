/*
 * Sends a table of callers and listen ids through the deletion route and checks the status, the
 * exact body and the number of listens left after each. The cases share one database and run in
 * order: the refused requests come first, then the one real deletion, then its repeat. Afterwards
 * the history and the artist chart are read to show that only the removed listen is gone.
 */
#include "reads/listen_deletion.h"

#include <gtest/gtest.h>

#include "reads/charts.h"
#include "reads/history.h"
#include "reads_fixture.h"

namespace tunelark::reads {
namespace {

class ListenDeletionTest : public ReadsTest {
 protected:
  // A failed query gives -1, which no real count can equal.
  std::int64_t count(const std::string& sql) {
    auto counted = store::getDbCount(db(), sql);
    EXPECT_TRUE(counted.ok());
    return counted.ok() ? *counted : -1;
  }
};

TEST_F(ListenDeletionTest, OnlyTheOwnerRemovesOnlyThatListen) {
  std::string alice = addUser("alice");
  std::string bob = addUser("bob");
  std::string track = addTrack("Song", {addAlbum("Album")}, {addArtist("Band")});
  std::string kept = addScrobble(alice, track, "2024-01-01 10:00:00");
  std::string wrong = addScrobble(alice, track, "2024-01-01 11:00:00");
  std::string bobs = addScrobble(bob, track, "2024-01-01 12:00:00");

  // Another user's listen gets the same answer as an id that does not exist, so the reply does not
  // reveal it. The total stays at 3 until alice removes her own listen.
  struct Case {
    std::string caller;
    std::string listen;
    int status;
    std::string body;
    std::int64_t listensLeft;
  } cases[] = {
      {bob, wrong, 200, R"({"error":"Scrobble not found"})", 3},  // alice's listen
      {alice, bobs, 200, R"({"error":"Scrobble not found"})", 3},
      {alice, "0b7e3d4c-1f2a-4b5c-8d9e-0f1a2b3c4d5e", 200, R"({"error":"Scrobble not found"})", 3},
      {alice, "not-a-uuid", 400, "{\"error\":\"Invalid UUID\"}\n", 3},
      {alice, "", 400, "{\"error\":\"Invalid UUID\"}\n", 3},
      {alice, wrong, 200, R"({"message":"Scrobble deleted"})", 2},
      {alice, wrong, 200, R"({"error":"Scrobble not found"})", 2},  // already gone
  };
  for (const auto& c : cases) {
    accounts::CustomClaims claims;
    claims.sub = c.caller;
    auto response = deleteScrobbleRoute(db(), http::Request{}, claims, c.listen);
    EXPECT_EQ(response.status, c.status) << c.listen;
    EXPECT_EQ(response.body, c.body) << c.listen;
    EXPECT_EQ(count("SELECT COUNT(*) FROM `scrobbles`"), c.listensLeft) << c.listen;
  }
  // The catalogue stays; the history and charts no longer hold the listen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `tracks`"), 1);
  auto history = getScrobblesForUser(db(), alice, 100, 1);
  ASSERT_TRUE(history.ok());
  // Stops the test here if the list is empty, before its first item is read.
  ASSERT_EQ(history->Items.size(), 1u);
  EXPECT_EQ(history->Items[0].UUID, kept);
  EXPECT_EQ(history->Meta.Total, 1);
  auto chart = getTopArtists(db(), alice);
  ASSERT_TRUE(chart.ok());
  // Alice played the band twice and one listen was removed; bob's listen does not count in her
  // chart.
  EXPECT_EQ(chart->Artists.at(1).Plays, 1);
}

}  // namespace
}  // namespace tunelark::reads
