// The ingress routes on the real binary: ingest-token guard and handler bound as the route
// table says, with a Jellyfin body sent the way the webhook plugin sends it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <vector>

#include "ingest/ingest_fixture.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

TEST(IngressRoutesTest, JellyfinWebhookStoresOneListen) {
  ServiceSandbox sandbox(true);
  auto& db = sandbox.database().db();
  ASSERT_TRUE(
      db.query("INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
               "(UUID_TO_BIN(UUID(), true), 'alice', '', 'aliceIngestTokenAbcdefghijklmno')")
          .ok());
  sandbox.writeDotenv(sandbox.settings());
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  unsigned short port = sandbox.port();

  std::string body = ingest::IngestTest::jellyfinBody();
  http::Headers plainText;
  plainText.add("Content-Type", "text/plain; charset=utf-8");
  const std::string target = "/api/v1/ingress/jellyfin?key=aliceIngestTokenAbcdefghijklmno";

  auto stored = httpRequest(port, "POST", target, body, plainText);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"message":"success"})");
  auto repeat = httpRequest(port, "POST", target, body, plainText);
  EXPECT_EQ(repeat.body, R"({"message":"success"})");

  auto rows = db.query(
      "SELECT s.`source`, HEX(s.`created_ip`), u.`username`, t.`name`, t.`length` FROM "
      "`scrobbles` s JOIN `users` u ON u.`uuid` = s.`user` JOIN `tracks` t ON t.`uuid` = "
      "s.`track`");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].text(0), "jellyfin");
  EXPECT_EQ(rows->rows[0].text(1), "00000000000000000000FFFF7F000001");
  EXPECT_EQ(rows->rows[0].text(2), "alice");
  EXPECT_EQ(rows->rows[0].text(3), "Karma Police");
  EXPECT_EQ(rows->rows[0].text(4), "264");

  auto noKey = httpRequest(port, "POST", "/api/v1/ingress/jellyfin", body);
  EXPECT_EQ(noKey.status, 401);
  EXPECT_EQ(noKey.body, "{\"error\":\"No key parameter provided\"}\n");
  auto emptyKey = httpRequest(port, "POST", "/api/v1/ingress/jellyfin?key=", body);
  EXPECT_EQ(emptyKey.body, "{\"error\":\"A token is required\"}\n");
  auto badKey = httpRequest(port, "POST", "/api/v1/ingress/multiscrobbler?key=wrong", "{}");
  EXPECT_EQ(badKey.status, 401);
  EXPECT_EQ(badKey.body, "{\"error\":\"Invalid Token\"}\n");
  EXPECT_EQ(httpRequest(port, "GET", target).status, 405);
}

// Many listens arriving at once, each on its own track of one new artist and album: every one
// is stored exactly once, the shared artist and album once, and a second delivery of the same
// events (a relay replaying its queue) stores nothing. Fifty connections carry four events
// each, within the light limiter's burst for one connection.
TEST(IngressRoutesTest, ConcurrentDistinctEventsAreEachStoredOnce) {
  constexpr int kConnections = 50;
  constexpr int kEventsPerConnection = 4;
  constexpr int kEvents = kConnections * kEventsPerConnection;

  ServiceSandbox sandbox(true);
  auto& db = sandbox.database().db();
  ASSERT_TRUE(
      db.query("INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
               "(UUID_TO_BIN(UUID(), true), 'alice', '', 'aliceIngestTokenAbcdefghijklmno')")
          .ok());
  sandbox.writeDotenv(sandbox.settings());
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  const unsigned short port = sandbox.port();

  std::vector<std::string> bodies;
  for (int i = 0; i < kEvents; ++i) {
    bodies.push_back(ingest::IngestTest::jellyfinBody(
        {{"Name", fmt::format("Track {:03}", i)},
         {"ItemId", fmt::format("c2a1e4f09b8d4c7ea6f51e2d3c4b{:04x}", i)},
         {"Provider_musicbrainztrack", fmt::format("6c9ae6b8-1f0a-3a9e-8b1a-{:012}", i)}}));
  }
  http::Headers plainText;
  plainText.add("Content-Type", "text/plain; charset=utf-8");
  const std::string target = "/api/v1/ingress/jellyfin?key=aliceIngestTokenAbcdefghijklmno";

  // Every connection is opened before any event is sent, so that all fifty are in flight
  // together. Returns the answers that were not a plain success.
  auto deliver = [&] {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int c = 0; c < kConnections; ++c) {
      connections.push_back(std::make_unique<HttpConnection>(port));
    }
    std::vector<std::vector<std::string>> failures(kConnections);
    std::vector<std::thread> senders;
    for (int c = 0; c < kConnections; ++c) {
      senders.emplace_back([&, c] {
        for (int e = 0; e < kEventsPerConnection; ++e) {
          const std::string& body = bodies[c * kEventsPerConnection + e];
          auto answer = connections[c]->request("POST", target, body, plainText);
          if (!answer) {
            failures[c].push_back("connection closed");
          } else if (answer->status != 200 || answer->body != R"({"message":"success"})") {
            failures[c].push_back(std::to_string(answer->status) + " " + answer->body);
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    std::vector<std::string> all;
    for (auto& list : failures) all.insert(all.end(), list.begin(), list.end());
    return all;
  };
  auto count = [&](const std::string& table) {
    auto counted = store::getDbCount(db, "SELECT COUNT(*) FROM `" + table + "`");
    return counted.ok() ? *counted : -1;
  };

  EXPECT_EQ(deliver(), std::vector<std::string>{});
  EXPECT_EQ(count("scrobbles"), kEvents);
  EXPECT_EQ(count("tracks"), kEvents);
  EXPECT_EQ(count("artists"), 1);
  EXPECT_EQ(count("albums"), 1);

  EXPECT_EQ(deliver(), std::vector<std::string>{});
  EXPECT_EQ(count("scrobbles"), kEvents);
  EXPECT_EQ(count("tracks"), kEvents);
}

}  // namespace
}  // namespace tunelark::testing
