// The ingress routes on the real binary: ingest-token guard and handler bound as the route
// table says, with a Jellyfin body sent the way the webhook plugin sends it.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(service.waitForOutput("Tunelark listening on port")) << service.standardError();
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

}  // namespace
}  // namespace tunelark::testing
